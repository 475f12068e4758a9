# The Windows build of the tests. GoogleTest is built from the build machine's
# sources (Debian's googletest package) with the cross compiler. The test
# programs run under Wine through CMAKE_CROSSCOMPILING_EMULATOR, one CTest test
# per program: each start of Wine costs about a second, so cases are not
# listed one by one.
#
# The programs are the unit and component tests that need no Linux-only
# facility (no fork, no AF_UNIX socket pairs, no OpenSSL test relay, no TZ
# rules, no GTK); the TLS link is tested end to end under Wine instead.
set(TAVRIN_GTEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
if(NOT EXISTS ${TAVRIN_GTEST_SOURCES}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${TAVRIN_GTEST_SOURCES}: install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TAVRIN_GTEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TAVRIN_WINDOWS_TESTS
  bounded_queue_test engine_actions_test engine_phase_test engine_snapshot_test
  export_dir_test http_access_test http_reader_test http_service_test json_text_test
  platform_test prefs_test service_startup_test ws_codec_test ws_deflate_test ws_session_test
  show_automations_test show_fields_test)

add_library(tavrin_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp)
target_include_directories(tavrin_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tavrin_testsupport PUBLIC tavrin_core gtest gmock)

add_custom_target(tavrin_windows_tests)
foreach(name ${TAVRIN_WINDOWS_TESTS})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE tavrin_testsupport gtest_main)
  add_dependencies(${name} tavrin_resources)
  add_dependencies(tavrin_windows_tests ${name})
  add_test(NAME win_${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(win_${name} PROPERTIES LABELS wine TIMEOUT 120
    ENVIRONMENT "TAVRIN_TEST_RESOURCES=${CMAKE_BINARY_DIR}/resources")
endforeach()

# The tool that trusts the end-to-end run's test CA (scripts/windows-test).
add_executable(trust_test_ca ${CMAKE_CURRENT_SOURCE_DIR}/windows/trust_test_ca.cpp)
target_link_libraries(trust_test_ca PRIVATE crypt32)
add_dependencies(tavrin_windows_tests trust_test_ca)
