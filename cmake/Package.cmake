# The Debian package: `bash scripts/package.sh` (or `cpack -G DEB` in a build directory). Its
# library dependencies come from the installed programs' shared libraries (dpkg-shlibdeps).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VENDOR "The Lumo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo, video and Live Photo editor")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumo edits photos, videos and Live Photos in one window. It imports from
its photo library or from files, saves images, videos and Live Photos, cuts
people out of pictures with an on-device segmentation model and syncs with a
cloud storage server. lumo-tool runs its parts from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(LUMO_PACKAGE_MAINTAINER "The Lumo developers <maintainers@lumo.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not found through shared libraries: glyphs for the Chinese texts, without which no text of the
# shell or the page can be read.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-droid-fallback | fonts-noto-cjk")
# The GStreamer elements the web view plays videos and Live Photo motion with (QuickTime demuxing,
# H.264 decoding, MP4 recording, the GL video sink). The shell starts and edits photos without
# them, so they are recommended, not required.
set(lumo_media_packages gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl)
list(JOIN lumo_media_packages ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The installed programs resolve every symbol when they load (immediate binding), so that the
# relocation tables can be made read-only before any code runs.
set_property(TARGET lumo lumo-tool lumo-media APPEND PROPERTY LINK_OPTIONS -Wl,-z,now)

# Debian's copyright file names the model's licence beside the programs'.
set(LUMO_COPYRIGHT ${CMAKE_BINARY_DIR}/copyright)
file(WRITE ${LUMO_COPYRIGHT}
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: lumo\n\n"
     "Files: *\n"
     "Copyright: 2026 The Lumo developers\n"
     "License: proprietary\n"
     " All rights reserved.\n\n"
     "Files: usr/share/lumo/models/selfie_segmentation.tflite\n"
     "Copyright: Google LLC\n"
     "License: Apache-2.0\n"
     " On Debian systems the full text of the Apache License 2.0 is in\n"
     " /usr/share/common-licenses/Apache-2.0; it is also installed beside the model.\n")
set(LUMO_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${LUMO_CHANGELOG}
                   COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/data/changelog > ${LUMO_CHANGELOG}
                   DEPENDS ${CMAKE_SOURCE_DIR}/data/changelog VERBATIM)
add_custom_target(lumo_changelog ALL DEPENDS ${LUMO_CHANGELOG})
install(FILES ${LUMO_COPYRIGHT} ${LUMO_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumo)

include(CPack)
