# The Debian package of the program (cpack, or the `package` target): what `cmake --install`
# places, under /usr. Its dependencies are the shared libraries the program links, as
# dpkg-shlibdeps names their packages, and the "runtime" section of scripts/debian-packages.txt:
# what the program runs or loads without linking it (the FFmpeg tools).

# The packages of one section ("# <name> ...") of scripts/debian-packages.txt.
function(corvane_debian_packages section out)
  file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/debian-packages.txt" lines)
  set(current "")
  set(packages)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^#[ \t]*([A-Za-z-]+)")
      set(current "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "" AND current STREQUAL section)
      list(APPEND packages "${line}")
    endif()
  endforeach()
  set(${out} "${packages}" PARENT_SCOPE)
endfunction()

corvane_debian_packages(runtime corvane_runtime_packages)
list(JOIN corvane_runtime_packages ", " corvane_runtime_depends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Vossik")
set(CPACK_PACKAGE_CONTACT "${CORVANE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Watch the media on this computer on a Fire TV through VLC")
# Lines of at most 80 characters, as Debian asks of a long description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Corvane shares files and folders on the home network as a UPnP/DLNA media"
  "server that VLC on a Fire TV browses and streams. It sends media to VLC on the"
  "TV and controls its playback, makes faster-seeking copies with FFmpeg, and"
  "mirrors the screen to the TV.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VOSSIK_SERVICE_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${corvane_runtime_depends}")
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR under the package's own prefix, so files written at install time name
# the program where the package puts it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
