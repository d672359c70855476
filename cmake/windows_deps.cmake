# Third-party code for the mingw build. Debian ships these libraries for Linux
# only, so: fmt and nlohmann-json are used header-only from a copy inside the
# build folder (never /usr/include itself, whose glibc headers must not reach
# a Windows compile), and pugixml is compiled from its Debian source package,
# fetched by scripts/setup-windows.sh, so that the listing parser is the same
# code on both platforms.
set(VARNOK_WIN_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder with third-party sources for the Windows build (scripts/setup-windows.sh fills it)")

set(varnok_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
foreach(dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup-windows.sh")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${varnok_third_party_include})
endforeach()

add_library(varnok_fmt INTERFACE)
target_include_directories(varnok_fmt SYSTEM INTERFACE ${varnok_third_party_include})
target_compile_definitions(varnok_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS varnok_fmt)

add_library(varnok_nlohmann_json INTERFACE)
target_include_directories(varnok_nlohmann_json SYSTEM INTERFACE ${varnok_third_party_include})
add_library(nlohmann_json::nlohmann_json ALIAS varnok_nlohmann_json)

file(GLOB pugixml_source ${VARNOK_WIN_DEPS_DIR}/pugixml-*/src/pugixml.cpp)
list(LENGTH pugixml_source pugixml_count)
if(NOT pugixml_count EQUAL 1)
  message(FATAL_ERROR "Expected one pugixml source under ${VARNOK_WIN_DEPS_DIR}: "
                      "run scripts/setup-windows.sh ${VARNOK_WIN_DEPS_DIR}")
endif()
get_filename_component(pugixml_dir ${pugixml_source} DIRECTORY)
add_library(varnok_pugixml STATIC ${pugixml_source})
target_include_directories(varnok_pugixml SYSTEM PUBLIC ${pugixml_dir})
# Third-party code: its warnings are not ours to fix.
target_compile_options(varnok_pugixml PRIVATE -w)
add_library(pugixml::pugixml ALIAS varnok_pugixml)
