# Windows unit tests, run under wine by `make test-windows`. GoogleTest is
# compiled from Debian's sources. The test list is every test file except
# those that need the in-process emulator (a Linux program) or POSIX-only
# calls; files ending in _win32_test.cpp are Windows-only.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(varnok_windows_excluded_tests
  # The in-process emulator, or the real binary driven against it.
  tests/emulator/emulator_test.cpp
  tests/emulator/http_server_test.cpp
  tests/emulator/standalone_test.cpp
  tests/e2e/program_test.cpp
  tests/e2e/ledger_program_test.cpp
  tests/e2e/subprocess.cpp
  tests/app/main_loop_test.cpp
  tests/oss/client_test.cpp
  tests/oss/file_downloader_test.cpp
  tests/storage/download_task_test.cpp
  tests/storage/ledger_download_test.cpp
  tests/storage/download_progress_test.cpp
  tests/storage/listing_test.cpp
  tests/platform/http_transport_test.cpp
  # POSIX signals; the Windows side has signals_win32_test.cpp.
  tests/platform/signals_test.cpp
  # Kills a process it forks.
  tests/storage/ledger_kill_test.cpp
  # Expects "/" in the local paths it gets back; on Windows std::filesystem
  # joins them with "\\".
  tests/storage/local_path_test.cpp
)

file(GLOB_RECURSE windows_test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
foreach(excluded ${varnok_windows_excluded_tests})
  list(REMOVE_ITEM windows_test_srcs ${CMAKE_SOURCE_DIR}/${excluded})
endforeach()

add_executable(unit_tests ${windows_test_srcs})
target_link_libraries(unit_tests PRIVATE varnok_app GTest::gtest_main GTest::gmock ws2_32 crypt32)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
# setenv/unsetenv for the shared test helpers, which mingw's C library lacks.
target_compile_options(unit_tests PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/windows/posix_env.h)
target_compile_definitions(unit_tests PRIVATE
  VARNOK_TESTDATA="${CMAKE_SOURCE_DIR}/tests/testdata")

enable_testing()
# One CTest entry for the whole binary: discovering the cases would start wine
# at build time.
add_test(NAME windows_unit_tests COMMAND unit_tests)
