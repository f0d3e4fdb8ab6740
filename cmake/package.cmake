# The Debian package: `cpack -G DEB` in a built tree stages what `cmake --install` installs under
# /usr (the PAM service under /etc) and packs it; it compiles nothing. The libraries the program
# links are found by dpkg-shlibdeps; what it only runs or loads is listed here.

# The version and the description are the program's own, as built into it.
file(STRINGS ${CMAKE_SOURCE_DIR}/apps/desktop/src/config.hpp _kyv_identity
     REGEX "^inline constexpr std::string_view k(Version|Description) = ")
foreach(_line IN LISTS _kyv_identity)
  if(_line MATCHES "k(Version|Description) = \"([^\"]*)\"")
    set(_kyv_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT _kyv_Version OR NOT _kyv_Description)
  message(FATAL_ERROR "cannot read the program's version and description from apps/desktop/src/config.hpp")
endif()

set(KYV_PACKAGE_MAINTAINER "Velmora developers <dev@velmora.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${_kyv_Version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${_kyv_Description})
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora seals files and folders into .kyv files for chosen recipients, and opens the .kyv files sent to you once the service releases their key.")
set(CPACK_PACKAGE_CONTACT ${KYV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The PAM service includes common-auth; the window icon is drawn by the SVG pixbuf loader; keys
# live with a Secret Service; files open through GIO or xdg-open; view-only sending converts
# office documents with LibreOffice.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-runtime, libpam-modules")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, librsvg2-common, xdg-utils, shared-mime-info, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "libreoffice-writer-nogui | libreoffice-writer, libreoffice-calc-nogui | libreoffice-calc, libreoffice-impress-nogui | libreoffice-impress")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/apps/desktop/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
