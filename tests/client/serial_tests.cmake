# Integration tests of the real veskclient: its command line, and runs over
# the serial link between a modelled Arduino on a pseudo-terminal and a hub
# played by the test on 127.0.0.1.
add_executable(client_serial_tests
  cli_startup_test.cpp
  serial_fixture.cpp
  serial_delivery_test.cpp
  serial_failure_test.cpp
  serial_upstream_test.cpp
  serial_verbose_test.cpp
)
target_link_libraries(client_serial_tests PRIVATE vesk_simarduino vesk_testsupport
                                                  GTest::gtest_main)
target_compile_definitions(client_serial_tests PRIVATE
                           VESKCLIENT_PATH="$<TARGET_FILE:veskclient>"
                           VESKCLIENT_CHECK_PATH="$<TARGET_FILE:veskclient-check>")
add_dependencies(client_serial_tests veskclient veskclient-check)
gtest_discover_tests(client_serial_tests DISCOVERY_MODE PRE_TEST)
