# The command table and vault suites: memory store and Credential Manager fake, then the Secret Service
# suite under a private keyring (and once more with an unreachable bus, for the store's failure texts, and
# once on a keyring it locks).
brevlo_gtest(command_table_test command_table_test.cc)
add_test(NAME command_table COMMAND command_table_test)
set_tests_properties(command_table PROPERTIES TIMEOUT 60)

brevlo_gtest(wincred_test wincred_test.cc)
add_test(NAME wincred COMMAND wincred_test)
set_tests_properties(wincred PROPERTIES TIMEOUT 30)

brevlo_gtest(vault_test vault_test.cc)
add_dependencies(vault_test brevlo-invoke)
target_compile_definitions(vault_test PRIVATE BREVLO_INVOKE="$<TARGET_FILE:brevlo-invoke>")
set(_with_keyring ${PROJECT_SOURCE_DIR}/tests/support/with-keyring.sh)
add_test(NAME vault_keyring COMMAND sh ${_with_keyring} $<TARGET_FILE:vault_test>
         --gtest_filter=-VaultFailure.*:VaultLocked.*:VaultKeyrings.*:VaultPrompt.*:VaultBus.*:VaultQueue.*)
# A keyring of its own that the test locks; without a display no unlock prompt can appear.
add_test(NAME vault_locked
         COMMAND env -u DISPLAY -u WAYLAND_DISPLAY sh ${_with_keyring} $<TARGET_FILE:vault_test> --gtest_filter=VaultLocked.*)
# Two keyrings that the tests lock and make the default, again without a display.
add_test(NAME vault_keyrings
         COMMAND env -u DISPLAY -u WAYLAND_DISPLAY sh ${_with_keyring} $<TARGET_FILE:vault_test> --gtest_filter=VaultKeyrings.*)
add_test(NAME vault_store_failure
         COMMAND sh ${_with_keyring} env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/brevlo-missing-bus
                 $<TARGET_FILE:vault_test> --gtest_filter=VaultFailure.*)
# A session bus of its own, which the test ends under a program using the vault.
add_test(NAME vault_bus COMMAND sh ${_with_keyring} $<TARGET_FILE:vault_test> --gtest_filter=VaultBus.*)
# The same with a private display, where the unlock prompt appears and is answered.
add_test(NAME vault_prompt
         COMMAND env -u WAYLAND_DISPLAY sh ${CMAKE_CURRENT_LIST_DIR}/with-display.sh sh ${_with_keyring}
                 $<TARGET_FILE:vault_test> --gtest_filter=VaultPrompt.*)
# Calls queued behind the prompt when the test ends its session bus.
add_test(NAME vault_queue
         COMMAND env -u WAYLAND_DISPLAY sh ${CMAKE_CURRENT_LIST_DIR}/with-display.sh sh ${_with_keyring}
                 $<TARGET_FILE:vault_test> --gtest_filter=VaultQueue.*)
set_tests_properties(vault_keyring vault_locked vault_keyrings vault_prompt vault_queue vault_store_failure vault_bus
                     PROPERTIES TIMEOUT 180)
