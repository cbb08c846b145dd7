brevlo_gtest(describe_test describe_test.cc)
add_test(NAME describe COMMAND describe_test)
set_tests_properties(describe PROPERTIES TIMEOUT 30)
