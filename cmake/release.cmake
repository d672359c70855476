# What a release is made of: the Windows program's version resource and
# manifest, the files of each package (install rules of the component
# "release") and the Debian package's settings for CPack. scripts/release.sh
# makes the packages from a Linux and a Windows build; scripts/release-check.sh
# checks them.

set(varnok_product "Varnok Virorivi")
# The banner's English copyright line (catalogue key "copyright").
set(varnok_copyright "Copyright © 2025 ${VARNOK_OWNER}. All rights reserved.")
set(varnok_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(varnok_release_files ${CMAKE_BINARY_DIR}/release)

if(WIN32)
  # Version resource and manifest. windres takes "" for a quote in a string.
  set(varnok_owner "${VARNOK_OWNER}")
  foreach(name product copyright owner)
    string(REPLACE "\"" "\"\"" varnok_rc_${name} "${varnok_${name}}")
  endforeach()
  # Windows versions have four numbers; missing ones are 0.
  set(varnok_four_parts)
  foreach(name MAJOR MINOR PATCH TWEAK)
    set(part "${PROJECT_VERSION_${name}}")
    if(part STREQUAL "")
      set(part 0)
    endif()
    list(APPEND varnok_four_parts ${part})
  endforeach()
  list(JOIN varnok_four_parts "," varnok_rc_version)
  list(JOIN varnok_four_parts "." varnok_manifest_version)
  set(varnok_manifest ${varnok_release_files}/varnok-virorivi.manifest)
  configure_file(${varnok_packaging}/windows/varnok-virorivi.manifest.in ${varnok_manifest} @ONLY)
  configure_file(${varnok_packaging}/windows/varnok-virorivi.rc.in
                 ${varnok_release_files}/varnok-virorivi.rc @ONLY)
  # windres is called directly: as a CMake language, RC would receive the
  # C++ warning options.
  set(varnok_resources ${varnok_release_files}/varnok-virorivi-resources.o)
  add_custom_command(
    OUTPUT ${varnok_resources}
    COMMAND ${CMAKE_RC_COMPILER} --codepage=65001 -O coff
            -i ${varnok_release_files}/varnok-virorivi.rc -o ${varnok_resources}
    DEPENDS ${varnok_release_files}/varnok-virorivi.rc ${varnok_manifest}
    VERBATIM)
  set_source_files_properties(${varnok_resources} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  target_sources(varnok-virorivi PRIVATE ${varnok_resources})
  # The same sources give the same bytes: no link time in the header, and a
  # release carries no symbols.
  target_link_options(varnok-virorivi PRIVATE -Wl,--no-insert-timestamp $<$<CONFIG:Release>:-s>)

  # The zip: the program, README.txt and the licences of the code linked into
  # it, as Debian ships them, with Windows line ends.
  configure_file(${varnok_packaging}/windows/README.txt.in ${varnok_release_files}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  file(GLOB varnok_pugixml_copyright ${VARNOK_WIN_DEPS_DIR}/pugixml-*/debian/copyright)
  set(varnok_licences
    "fmt=/usr/share/doc/libfmt-dev/copyright"
    "gcc-runtime=/usr/share/doc/gcc-mingw-w64-x86-64-posix/copyright"
    "mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright"
    "nlohmann-json=/usr/share/doc/nlohmann-json3-dev/copyright"
    "pugixml=${varnok_pugixml_copyright}")
  file(REMOVE_RECURSE ${varnok_release_files}/licenses)
  foreach(entry ${varnok_licences})
    string(REGEX MATCH "^([^=]*)=(.*)$" unused "${entry}")
    if(NOT EXISTS "${CMAKE_MATCH_2}")
      message(WARNING "No licence text for ${CMAKE_MATCH_1} at '${CMAKE_MATCH_2}'; "
                      "a release made from this build fails its check")
      continue()
    endif()
    file(READ "${CMAKE_MATCH_2}" text)
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${varnok_release_files}/licenses/${CMAKE_MATCH_1}.txt "${text}")
  endforeach()
  install(TARGETS varnok-virorivi RUNTIME DESTINATION . COMPONENT release)
  install(FILES ${varnok_release_files}/README.txt DESTINATION . COMPONENT release)
  install(DIRECTORY ${varnok_release_files}/licenses DESTINATION . COMPONENT release)
  return()
endif()

# The Debian package: the program, its README and a copyright file with the
# notices of the code compiled into it. The libraries it links come as
# dependencies, found by dpkg-shlibdeps in the binary itself.
configure_file(${varnok_packaging}/debian/README.in ${varnok_release_files}/README @ONLY)
configure_file(${varnok_packaging}/debian/copyright.in ${varnok_release_files}/copyright @ONLY)
set(varnok_json_copyright /usr/share/doc/nlohmann-json3-dev/copyright)
if(EXISTS ${varnok_json_copyright})
  file(READ ${varnok_json_copyright} text)
  file(APPEND ${varnok_release_files}/copyright "${text}")
else()
  message(WARNING "No licence text at ${varnok_json_copyright}; "
                  "a release made from this build fails its check")
endif()
# Packing takes the program as built: `make release` builds what it needs,
# and the install step builds nothing more (the default would build every
# target, the tests among them).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS varnok-virorivi RUNTIME DESTINATION bin COMPONENT release)
install(FILES ${varnok_release_files}/README ${varnok_release_files}/copyright
        DESTINATION share/doc/varnok-virorivi COMPONENT release)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnok-virorivi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${VARNOK_OWNER})
set(CPACK_PACKAGE_CONTACT "${VARNOK_OWNER} <${VARNOK_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "downloads the data delivered to you in an Alibaba Cloud OSS bucket")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Log in with a transfer code or access keys, pick a folder, and every object\n"
  "under it is fetched to the local disk: resumable, verified (CRC-64),\n"
  "parallel, in English or Chinese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL release)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
