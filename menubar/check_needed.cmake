# Fails when the executable EXE still needs a shared C++ library (see
# CMakeLists.txt: it is meant to hold all its C++ and need only C libraries).
execute_process(COMMAND readelf -d "${EXE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${EXE} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" lib "${entry}")
  if(lib MATCHES "libstdc\\+\\+|libgcc_s|libre2|libboost|libfmt|libpugixml")
    file(REMOVE "${EXE}")
    message(FATAL_ERROR "${EXE} needs ${lib}: a second C++ runtime would be loaded")
  endif()
endforeach()
