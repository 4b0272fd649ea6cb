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

# A hub that vanishes without closing: the real veskclient and a hub in two
# network namespaces. About half a minute each; label "minute".
add_executable(client_netns_tests hub_vanish_test.cpp serial_fixture.cpp)
target_link_libraries(client_netns_tests PRIVATE vesk_simarduino vesk_testsupport
                                                 GTest::gtest_main)
target_compile_definitions(client_netns_tests PRIVATE VESKCLIENT_PATH="$<TARGET_FILE:veskclient>")
add_dependencies(client_netns_tests veskclient)
gtest_discover_tests(client_netns_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "minute")
