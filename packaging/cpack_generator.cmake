# Read by CPack for each package it makes. The version is the build's (the
# project's, and "+commit" from a git checkout), as the program reports it.
# The .deb installs under /usr; the .tar.gz holds the same tree for
# /usr/local, where other distributions keep what their package manager does
# not (systemd finds the user service there too):
#   sudo tar -xzf ovrin-runner-VERSION-linux-ARCH.tar.gz --strip-components=1 -C /
file(STRINGS "${CPACK_OVRIN_VERSION_HEADER}" line REGEX "OVRIN_VERSION")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" version "${line}")
set(CPACK_PACKAGE_VERSION "${version}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${version}")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(prefix /usr)
else()
  set(prefix /usr/local)
  set(CPACK_PACKAGE_FILE_NAME "ovrin-runner-${version}-linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
# With CPACK_SET_DESTDIR the install step runs with this prefix (and the
# staging folder as DESTDIR).
set(CPACK_INSTALL_PREFIX ${prefix})
set(CPACK_PACKAGING_INSTALL_PREFIX ${prefix})
