# Windows unit tests, run under wine by `make test-windows`. GoogleTest is
# compiled from Debian's sources. The test list is every test file except
# those below, each POSIX by nature; files ending in _win32_test.cpp are
# Windows-only. The emulator runs in-process as on Linux (its HTTP server over
# Winsock), and the emulator program is built beside the tests.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(varnok_windows_excluded_tests
  # Stops the program with SIGINT/SIGTERM while its standard streams are
  # pipes, which Windows cannot do (GenerateConsoleCtrlEvent needs a console).
  # It still runs against the .exe: test-windows.sh drives it from Linux.
  tests/e2e/program_test.cpp
  # The pulls, run the same way: test-windows.sh drives them from Linux
  # against the .exe (one of them signals the program on pipes).
  tests/e2e/pull_program_test.cpp
  # POSIX signals; the Windows side has signals_win32_test.cpp.
  tests/platform/signals_test.cpp
  # The errno mapping; the Windows side has system_files_win32_test.cpp.
  tests/platform/system_files_posix_test.cpp
  # Forks the test process and kills the child mid-download to leave a torn
  # resume record; Windows has no fork, and a separate program would be a
  # different test.
  tests/storage/ledger_kill_test.cpp
  # Expects POSIX paths back from a download folder "/dl" ("/" between the
  # parts, "//x" absolute); on Windows std::filesystem joins with "\\" and
  # reads "/dl" and "//x" otherwise. Its cases under the Windows name rules
  # run on every system.
  tests/storage/local_path_test.cpp
)

file(GLOB_RECURSE windows_test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
foreach(excluded ${varnok_windows_excluded_tests})
  list(REMOVE_ITEM windows_test_srcs ${CMAKE_SOURCE_DIR}/${excluded})
endforeach()
# The POSIX halves of test helpers (tests/e2e/subprocess_posix.cpp).
list(FILTER windows_test_srcs EXCLUDE REGEX "_posix\\.cpp$")

add_executable(unit_tests ${windows_test_srcs})
target_link_libraries(unit_tests PRIVATE varnok_app oss_emulator GTest::gtest_main GTest::gmock ws2_32 crypt32)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
# setenv/unsetenv for the shared test helpers, which mingw's C library lacks.
target_compile_options(unit_tests PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/windows/posix_env.h
  ${varnok_test_compile_options})
# The programs the tests start, named as wine sees the build folder (drive Z:
# is the Unix root).
target_compile_definitions(unit_tests PRIVATE
  VARNOK_TESTDATA="${CMAKE_SOURCE_DIR}/tests/testdata"
  VARNOK_BINARY="Z:$<TARGET_FILE:varnok-virorivi>"
  VARNOK_EMULATOR_BINARY="Z:$<TARGET_FILE:oss-emulator>")
add_dependencies(unit_tests varnok-virorivi oss-emulator)

enable_testing()
# One CTest entry for the whole binary: discovering the cases would start wine
# at build time.
add_test(NAME windows_unit_tests COMMAND unit_tests)
