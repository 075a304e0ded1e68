# CPack settings for the Debian package orvane-helper: the binary in bin/, the user units in
# lib/systemd/user, the manual page, changelog and copyright in share/, under /usr. Build it with
# `make package` (scripts/build-deb).

set(ORVANE_PACKAGE_MAINTAINER "Orvane helper developers <helper@orvane.invalid>"
  CACHE STRING "Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_CONTACT ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stage through DESTDIR with CMAKE_INSTALL_PREFIX=/usr (the DEB generator's own way, made
# explicit), so the unit written at install time names /usr/bin/orvane_helper, not the staging
# folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies (libc6, libstdc++6, libgcc-s1) are read off the binary by
# dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"loopback relay from web pages to TCP services on the network
The Orvane helper lets a web page in a browser on this machine reach a TCP
service that the page cannot reach by itself. It serves an HTTP control
interface on 127.0.0.1 port 45510; on request it opens a one-shot relay on a
loopback port from 8000 to 8999 and joins the first client to port 8083 of
the host the page names.
.
It listens on the loopback address only, takes no arguments, reads no
configuration file and writes no files. The package includes two systemd user
units, enabled for no one: orvane-helper.socket starts the helper at the first
request and lets it end when idle, orvane-helper.service runs it from login.")

# prerm stops the units of every user's running service manager when the package is removed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
