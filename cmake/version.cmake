# Writes OUT, a header defining OVRIN_VERSION: the project's version and, in a
# git checkout, "+" and the short commit name. Run at every build (cmake -P)
# with SOURCE, VERSION and OUT; the file is rewritten only when the text
# changes, so that a build at the same commit compiles nothing again.
set(version "${VERSION}")
find_program(git git)
if(git AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND "${git}" -C "${SOURCE}" rev-parse --short HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND commit)
    string(APPEND version "+${commit}")
  endif()
endif()
set(text "#define OVRIN_VERSION \"${version}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
