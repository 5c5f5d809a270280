# What `cmake --install` puts where, and the packages CPack makes of it:
#   cpack -G DEB   (Linux build)        soundcheck_<version>_<arch>.deb
#   cpack -G ZIP   (windows-x86 build)  soundcheck-<version>-win32.zip
set(SOUNDCHECK_MAINTAINER "the soundcheck developers <soundcheck@example.org>" CACHE STRING
  "Maintainer of the Debian package, as \"name <address>\"")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the soundcheck developers")
set(CPACK_PACKAGE_CONTACT "${SOUNDCHECK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test that the machine can play sound")
# No double quotes: CPack would mangle them.
set(CPACK_PACKAGE_DESCRIPTION [[
soundcheck asks the sound theme for its warning alert, prints one line,
test passed or test failed, that says whether the alert could be started,
then plays a fixed tune of six tones, two seconds in all, so that a person
can hear that sound comes out. It takes no arguments and always exits with
status 0.

The alert is the theme's dialog-warning sound, played through libcanberra,
or a built-in alert where the theme has none; the tones go to ALSA's default
device, which reaches PulseAudio, PipeWire or the sound card.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # A folder to unzip anywhere: the program, how to run it, and its licence.
  install(TARGETS soundcheck RUNTIME DESTINATION .)
  configure_file(doc/windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

install(TARGETS soundcheck)
# (The Windows program is linked stripped already.)
set(CPACK_STRIP_FILES ON)

# The manual page and the changelog, compressed as Debian ships them (no name or time
# in the gzip header, so the same sources give the same bytes). We are upstream and
# packager at once: a native package, whose one changelog is changelog.gz.
configure_file(doc/soundcheck.1.in doc/soundcheck.1 @ONLY)
configure_file(doc/changelog.in doc/changelog @ONLY)
set(compressed)
foreach(file soundcheck.1 changelog)
  add_custom_command(OUTPUT doc/${file}.gz
    COMMAND gzip -9nkf ${file}
    DEPENDS ${PROJECT_BINARY_DIR}/doc/${file}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc VERBATIM)
  list(APPEND compressed ${PROJECT_BINARY_DIR}/doc/${file}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
install(FILES ${PROJECT_BINARY_DIR}/doc/soundcheck.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable format, its licence text taken from
# LICENSE: the permission paragraphs, indented, with " ." for the blank lines.
file(READ LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license}")
set(SOUNDCHECK_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n" "\n " license " ${license}")
string(REPLACE "\n \n" "\n .\n" SOUNDCHECK_LICENSE_TEXT "${license}")
configure_file(doc/copyright.in doc/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binary (dpkg-shlibdeps); the theme holds the alert sound.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS sound-theme-freedesktop)
# ALSA's default device reaches a PulseAudio or PipeWire server only through their plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2-plugins | pipewire-alsa")
# libcanberra's backend for the server plays the theme's sound through the server directly;
# without it the sound goes there through ALSA's plugin, as libcanberra0 itself suggests.
# Not recommended: it depends on a server (pulseaudio | pipewire-pulse), which apt would
# then install on a machine that has none.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libcanberra-pulse)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
