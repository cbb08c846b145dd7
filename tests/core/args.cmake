brevlo_gtest(args_test args_test.cc)
add_test(NAME args COMMAND args_test)
set_tests_properties(args PROPERTIES TIMEOUT 30)
