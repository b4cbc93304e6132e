# ovrin_link_lazily(target): the executable target binds OpenSSL's libssl and
# libcrypto and the zip library when it first calls them, not at its start.
#
# git starts the executable for every credential request and the agents for
# every approval session; those roles never use TLS or zip files, yet mapping
# and relocating the three libraries (and libbz2 and libz behind libzip) costs
# each start about 2 ms, more than the rest of the start together. So the
# program is linked without them: every function it takes from them is a stub
# (written by lazy_stubs.cmake) that, on its first call, loads the library and
# binds all the program's symbols of it, then jumps on. The list of functions
# comes from a probe: the same program linked directly, whose imports are read
# back, so that new code needs nothing added by hand.
#
# The stubs are x86-64 code; elsewhere the libraries stay linked. Call this
# after the target's sources and libraries are set.
function(ovrin_link_lazily target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(probe ${target}-probe)
  add_executable(${probe} EXCLUDE_FROM_ALL ${sources} ${CMAKE_SOURCE_DIR}/menubar/lazy_libs_probe.cpp)
  target_link_libraries(${probe} PRIVATE ${libraries})
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${probe} PROPERTY ${property} ${value})
    endif()
  endforeach()

  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy)
  string(JOIN "|" libs ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${LIBZIP_LINK_LIBRARIES})
  add_custom_command(OUTPUT ${stubs}.S ${stubs}.cpp
    COMMAND ${CMAKE_COMMAND} -DPROBE=$<TARGET_FILE:${probe}> -DLIBS=${libs} -DNM=${CMAKE_NM}
            -DOBJDUMP=${CMAKE_OBJDUMP} -DOUT=${stubs} -P ${CMAKE_SOURCE_DIR}/menubar/lazy_stubs.cmake
    DEPENDS ${probe} ${CMAKE_SOURCE_DIR}/menubar/lazy_stubs.cmake
    COMMENT "Writing the first-use stubs of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${stubs}.S ${stubs}.cpp ${CMAKE_SOURCE_DIR}/menubar/lazy_libs_linux.cpp)
  set_target_properties(${target} PROPERTIES OVRIN_LAZY_LIBS ON)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
