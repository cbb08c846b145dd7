// The session vault against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vault_test_support.h"

namespace brevlo {
namespace {

using testing::Answer;
using testing::call;
using testing::json_answer;
using testing::rejection;

// The entry as another program would address it.
const SecretSchema kSchema = {
    "com.brevlo.session",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
#define ENTRY_ATTRIBUTES "service", "com.brevlo", "account", "session", nullptr

std::string take_message(GError* error) {
    std::string text = error ? error->message : "(no error)";
    if (error) g_error_free(error);
    return text;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = pclose(pipe);
    if (status != 0) out += " (exit " + std::to_string(status) + ")";
    return out;
}

class Vault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(call("session_clear"), json_answer("null")); }
};

TEST_F(Vault, TextWithNonAsciiAndNulRoundTripsExactly) {
    ASSERT_EQ(call("session_save", R"({"value":"{\"name\":\"Zoë \\\"Z\\\"\\u0000😀\"}\u0000tail"})"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer(R"("{\"name\":\"Zoë \\\"Z\\\"\\u0000😀\"}\u0000tail")"));

    // Stored as the exact bytes, not cut at the U+0000, and marked as text.
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, ENTRY_ATTRIBUTES);
    ASSERT_NE(value, nullptr) << take_message(error);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const char expected[] = "{\"name\":\"Zoë \\\"Z\\\"\\u0000😀\"}\0tail";
    EXPECT_EQ(std::string(bytes, length), std::string(expected, sizeof expected - 1));
    EXPECT_STREQ(secret_value_get_content_type(value), "text/plain");
    secret_value_unref(value);
}

TEST_F(Vault, SavesReplaceTheOneLabelledItem) {
    ASSERT_EQ(call("session_save", R"({"value":"first"})"), json_answer("null"));
    ASSERT_EQ(call("session_save", R"({"value":"second"})"), json_answer("null"));
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, ENTRY_ATTRIBUTES);
    ASSERT_EQ(error, nullptr) << take_message(error);
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
    EXPECT_STREQ(label, "Brevlo sign-in session");
    g_free(label);
    g_list_free_full(items, g_object_unref);
    EXPECT_EQ(call("session_load"), json_answer(R"("second")"));
}

TEST_F(Vault, ClearLeavesNothingAndIsRepeatable) {
    ASSERT_EQ(call("session_save", R"({"value":"x"})"), json_answer("null"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
}

TEST_F(Vault, BackToBackCommandsAnswerInSubmissionOrder) {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<testing::RecordingResponder>> responders;
    auto issue = [&](const char* name, const std::string& args) {
        auto r = std::make_shared<testing::RecordingResponder>();
        const std::string label = name;
        r->on_answer = [&mutex, &order, label](const Answer& a) {
            std::lock_guard lock(mutex);
            order.push_back(label + " " + a.text);
        };
        invoke(name, CommandPayload::json(args), r);
        responders.push_back(r);
    };
    for (int round = 0; round < 3; ++round) {
        issue("session_save", R"({"value":"A"})");
        issue("session_save", R"({"value":"B"})");
        issue("session_load", "{}");
        issue("session_clear", "{}");
        issue("session_load", "{}");
    }
    for (auto& r : responders) ASSERT_NE(r->wait().kind, Answer::Kind::none);
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round)
        expected.insert(expected.end(), {"session_save null", "session_save null", "session_load \"B\"",
                                         "session_clear null", "session_load null"});
    EXPECT_EQ(order, expected);
}

TEST_F(Vault, BytesThatAreNoUtf8AreRefusedOnLoad) {
    const char bad[] = {'a', '\xC3', '(', '\xED', '\xA0', '\x80'};
    SecretValue* value = secret_value_new(bad, sizeof bad, "text/plain");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Brevlo sign-in session", value,
                                                  nullptr, &error, ENTRY_ATTRIBUTES))
        << take_message(error);
    secret_value_unref(value);
    EXPECT_EQ(call("session_load"), rejection("Data is not UTF-8 encoded"));
}

TEST_F(Vault, ASessionSavedByOneProcessIsLoadedByTheNext) {
    const std::string invoke_tool = BREVLO_INVOKE;
    EXPECT_EQ(run(invoke_tool + R"( session_save '{"value":"from the first process é"}')"), "resolve null\n");
    EXPECT_EQ(run(invoke_tool + " session_load '{}'"), "resolve \"from the first process é\"\n");
    EXPECT_EQ(call("session_load"), json_answer(R"("from the first process é")"));
}

// The Secret Service over D-Bus, as another program (or the desktop) would reach it.
GVariant* secret_service_call(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << take_message(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) ADD_FAILURE() << method << ": " << take_message(error);
    return reply;
}

void lock_default_collection() {
    const char* collections[] = {"/org/freedesktop/secrets/aliases/default", nullptr};
    if (GVariant* reply = secret_service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                              g_variant_new("(^ao)", collections)))
        g_variant_unref(reply);
}

// Unlocks with the keyring's password, without a prompt (gnome-keyring's own interface for its tools).
void unlock_default_collection(const char* password) {
    GVariant* session = secret_service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!session) return;
    const gchar* session_path = nullptr;
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    if (GVariant* reply = secret_service_call(
            "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret)))
        g_variant_unref(reply);
    g_variant_unref(session);
}

// How many session entries the store holds, locked or not.
int entries() {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, ENTRY_ATTRIBUTES);
    if (error) ADD_FAILURE() << take_message(error);
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

// Run on a keyring that the test locks, where no unlock prompt can appear (no display): the prompt is
// dismissed at once, as when the user cancels it.
TEST(VaultLocked, ALockedEntryIsAFailureNeverNothing) {
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    lock_default_collection();
    EXPECT_EQ(call("session_load"), rejection("Cannot get secret of a locked object"));
    EXPECT_EQ(call("session_clear"), rejection("Cannot delete a locked item"));
    EXPECT_EQ(call("session_save", R"({"value":"new"})"), rejection("Cannot create an item in a locked collection"));
    EXPECT_EQ(entries(), 1);

    // Unlocked again, the entry is as it was, and clearing it works.
    unlock_default_collection("test-pw");
    EXPECT_EQ(call("session_load"), json_answer(R"("kept")"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(call("session_load"), json_answer("null"));
}

// The store's unlock prompt (gcr-prompter on the private display) once it shows, or "" after a minute.
std::string prompt_window() {
    std::string id = run("timeout 60 xdotool search --sync --onlyvisible --class gcr-prompter");
    id = id.substr(0, id.find('\n'));
    return id.find_first_not_of("0123456789") == std::string::npos ? id : "";
}

// Run on a private X display, where the store asks the user to unlock: xdotool answers its prompt.
TEST(VaultPrompt, ALockedEntryIsUnlockedThroughTheStoresPrompt) {
    ASSERT_EQ(run("command -v xdotool >/dev/null && command -v /usr/libexec/gcr-prompter >/dev/null"), "")
        << "needs xdotool and gcr-prompter (scripts/setup installs them)";
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));

    // The password typed: the entry is read.
    lock_default_collection();
    auto load = testing::start("session_load");
    std::string window = prompt_window();
    ASSERT_FALSE(window.empty()) << "no unlock prompt appeared";
    EXPECT_EQ(run("xdotool windowfocus --sync " + window + " type --delay 10 test-pw"), "");
    EXPECT_EQ(run("xdotool key Return"), "");
    EXPECT_EQ(load->wait(std::chrono::seconds(60)), json_answer(R"("kept")"));

    // The prompt cancelled: a failure, and the entry stays.
    lock_default_collection();
    auto clear = testing::start("session_clear");
    window = prompt_window();
    ASSERT_FALSE(window.empty()) << "no unlock prompt appeared";
    EXPECT_EQ(run("xdotool windowfocus --sync " + window + " key Escape"), "");
    EXPECT_EQ(clear->wait(std::chrono::seconds(60)), rejection("Cannot delete a locked item"));
    EXPECT_EQ(entries(), 1);
}

// Run with DBUS_SESSION_BUS_ADDRESS naming a socket that does not exist.
TEST(VaultFailure, StoreFailuresCarryLibsecretsOwnMessage) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new("x", 1, "text/plain");
    EXPECT_FALSE(secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Brevlo sign-in session", value,
                                                   nullptr, &error, ENTRY_ATTRIBUTES));
    secret_value_unref(value);
    const std::string store_message = take_message(error);
    error = nullptr;
    EXPECT_EQ(secret_password_lookup_binary_sync(&kSchema, nullptr, &error, ENTRY_ATTRIBUTES), nullptr);
    const std::string lookup_message = take_message(error);
    error = nullptr;
    EXPECT_FALSE(secret_password_clear_sync(&kSchema, nullptr, &error, ENTRY_ATTRIBUTES));
    const std::string clear_message = take_message(error);
    ASSERT_NE(store_message, "(no error)");
    ASSERT_NE(store_message, "");

    EXPECT_EQ(call("session_save", R"({"value":"x"})"), rejection(store_message));
    EXPECT_EQ(call("session_load"), rejection(lookup_message));
    EXPECT_EQ(call("session_clear"), rejection(clear_message));
    // Argument errors still come first, without the store.
    EXPECT_EQ(call("session_save", "{}"),
              rejection("invalid args `value` for command `session_save`: command session_save missing required key value"));
}

}  // namespace
}  // namespace brevlo
