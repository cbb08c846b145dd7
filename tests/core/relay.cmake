# The relay suites: rules and readers without a network; then the relays end to end against the test
# service, once over the HTTP/2 (ALPN) listener and once over the HTTP/1.1 one; the proxy reading in a
# process of its own; the idle limit with a short one, in a process of its own.
brevlo_gtest(relay_rules_test relay_rules_test.cc relay_test_support.cc)
target_compile_definitions(relay_rules_test PRIVATE BREVLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_test(NAME relay_rules COMMAND relay_rules_test)
set_tests_properties(relay_rules PROPERTIES TIMEOUT 60)

add_executable(relay_test relay_test.cc relay_test_support.cc)
target_link_libraries(relay_test PRIVATE brevlo_core GTest::gtest)
target_compile_definitions(relay_test PRIVATE BREVLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  BREVLO_INVOKE_PATH="$<TARGET_FILE:brevlo-invoke>")
add_dependencies(relay_test brevlo-invoke)
add_test(NAME relay_http2 COMMAND relay_test --gtest_filter=-RelayProxy.*)
add_test(NAME relay_http1 COMMAND relay_test --gtest_filter=-RelayProxy.*:RelaySystemStore.*)
add_test(NAME relay_proxy COMMAND relay_test --gtest_filter=RelayProxy.*)
add_test(NAME relay_idle COMMAND relay_test --gtest_filter=RelayIdle.*)
add_test(NAME relay_idle_http1 COMMAND relay_test --gtest_filter=RelayIdle.*)
set_tests_properties(relay_http2 relay_proxy PROPERTIES TIMEOUT 300 ENVIRONMENT BREVLO_RELAY_LISTENER=alpn)
set_tests_properties(relay_http1 PROPERTIES TIMEOUT 300 ENVIRONMENT BREVLO_RELAY_LISTENER=h1)
set_tests_properties(relay_idle PROPERTIES TIMEOUT 300 ENVIRONMENT "BREVLO_RELAY_LISTENER=alpn;BREVLO_RELAY_IDLE_SECONDS=2")
set_tests_properties(relay_idle_http1 PROPERTIES TIMEOUT 300 ENVIRONMENT "BREVLO_RELAY_LISTENER=h1;BREVLO_RELAY_IDLE_SECONDS=2")
