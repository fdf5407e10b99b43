# The Debian package: `cpack -G DEB` in the build directory makes pelto_VERSION-1_ARCH.deb,
# which `apt install ./pelto_*.deb` installs with what it needs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelto)
set(CPACK_PACKAGE_VENDOR "pelto")
set(CPACK_PACKAGE_CONTACT "pelto developers <maintainers@users.noreply.c-seed-b1b8b4be.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show XAR archives (.pkg, .xip, .xar) as read-only volumes")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "pelto mounts a XAR archive, such as a macOS flat installer package or an"
  "Xcode .xip, as a read-only FUSE volume in /Volumes and shows it in the file"
  "manager. File managers offer it for XAR archives; each volume is announced"
  "by a desktop notification from which it can be shown and ejected.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages from dpkg-shlibdeps; fusermount3 to unmount, a dead volume too.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed under /usr through DESTDIR, so that the install step sees a staging area and not
# a live system.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
