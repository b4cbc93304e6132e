# Installs what depends on the installation or the build: the user service,
# which starts the program where this installation puts it, and the manual
# page and the changelog (gzip-compressed without a time stamp, as Debian
# keeps them) with the build's version. Included by the install step with
# SOURCE, VERSION_HEADER, CONTACT and DEFAULT_SERVER set.
# file(INSTALL) puts DESTDIR (the packages' staging folder) in front.
set(DEST "${CMAKE_INSTALL_PREFIX}")
file(STRINGS "${VERSION_HEADER}" line REGEX "OVRIN_VERSION")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" version "${line}")
find_program(gzip gzip REQUIRED)
set(work "${CMAKE_CURRENT_BINARY_DIR}/ovrin-docs")
file(MAKE_DIRECTORY "${work}")

set(OVRIN_INSTALLED_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/ovrin-runner")
set(OVRIN_DEFAULT_SERVER "${DEFAULT_SERVER}")
configure_file("${SOURCE}/ovrin-runner.service.in" "${work}/ovrin-runner.service" @ONLY)
file(INSTALL "${work}/ovrin-runner.service" DESTINATION "${DEST}/lib/systemd/user")

file(READ "${SOURCE}/ovrin-runner.1" page)
string(REPLACE ".TH OVRIN-RUNNER 1 \"\"" ".TH OVRIN-RUNNER 1 \"\" \"Ovrin Runner ${version}\"" page "${page}")
file(WRITE "${work}/ovrin-runner.1" "${page}")

# The date of the build's commit where there is one, so that the same
# commit makes the same package.
execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%cD OUTPUT_VARIABLE date
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE "${work}/changelog"
  "ovrin-runner (${version}) stable; urgency=medium\n\n  * Ovrin Runner ${version}.\n\n -- ${CONTACT}  ${date}\n")

foreach(f ovrin-runner.1 changelog)
  execute_process(COMMAND "${gzip}" -9nf "${work}/${f}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${f} failed")
  endif()
endforeach()
file(INSTALL "${work}/ovrin-runner.1.gz" DESTINATION "${DEST}/share/man/man1")
file(INSTALL "${work}/changelog.gz" DESTINATION "${DEST}/share/doc/ovrin-runner")
