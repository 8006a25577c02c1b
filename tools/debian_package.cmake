# cpack -G DEB (in the build directory): a Debian package of the release
# tools as cmake --install lays them out, under /usr, with the programs the
# tools run as dependencies (the shared libraries of the cabinet writer found
# by dpkg-shlibdeps).
file(STRINGS ${PROJECT_SOURCE_DIR}/res/version.h version_line REGEX "#define STUB_VERSION_TEXT ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" RELEASE_VERSION "${version_line}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel-release)
set(CPACK_PACKAGE_VERSION ${RELEASE_VERSION})
set(CPACK_PACKAGE_CONTACT "Brivel Software")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "release tools of the Tarvel installer stub")
set(CPACK_PACKAGE_DESCRIPTION "tarvel-pack writes a Windows installer image from the stub kit \
and a product's payload, tarvel-sign signs it, tarvel-inspect checks what it carries and \
tarvel-cab writes LZX and MSZIP cabinets.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-asn1crypto, python3-cryptography, osslsigncode (>= 2.5), 7zip | p7zip-full, cabextract")
# Signing with a key on a token goes through the PKCS#11 engine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libengine-pkcs11-openssl")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Python writes byte-code caches beside the modules when a tool runs as
# root; they are not the package's files, so they go before it does.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-prerm.in ${CMAKE_BINARY_DIR}/debian/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
