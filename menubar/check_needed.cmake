# Fails when the executable EXE needs a shared object it is meant to do
# without (see CMakeLists.txt): with CPP, a shared C++ library (it holds all
# its C++ and needs only C libraries); with LAZY, the TLS and zip libraries
# (bound on first use, see lazy_libs.cmake).
execute_process(COMMAND readelf -d "${EXE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${EXE} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" lib "${entry}")
  if(CPP AND lib MATCHES "libstdc\\+\\+|libgcc_s|libre2|libboost|libfmt|libpugixml")
    file(REMOVE "${EXE}")
    message(FATAL_ERROR "${EXE} needs ${lib}: a second C++ runtime would be loaded")
  endif()
  if(LAZY AND lib MATCHES "^(libssl|libcrypto|libzip|libbz2|libz)\\.")
    file(REMOVE "${EXE}")
    message(FATAL_ERROR "${EXE} needs ${lib} at its start: link it through ovrin_tls_zip")
  endif()
endforeach()
