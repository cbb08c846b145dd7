// The session vault against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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

// A call on the session bus, as another program (or the desktop) would make it.
GVariant* bus_call(const char* destination, const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << take_message(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) ADD_FAILURE() << method << ": " << take_message(error);
    return reply;
}

GVariant* secret_service_call(const char* path, const char* interface, const char* method, GVariant* args) {
    return bus_call("org.freedesktop.secrets", path, interface, method, args);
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

// The store's unlock prompts (gcr-prompter windows on the private display) that X shows as viewable.
std::set<std::string> prompt_windows() {
    std::set<std::string> ids;
    std::istringstream lines(run("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null || true"));
    for (std::string id; std::getline(lines, id);)
        if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.insert(id);
    return ids;
}

// A viewable prompt that is none of `earlier` (a prompt just answered can still be on view), once one
// shows within `limit`; "" if none does.
std::string new_prompt(const std::set<std::string>& earlier, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const std::string& id : prompt_windows())
            if (!earlier.count(id)) return id;
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Focuses a new prompt (none of `earlier`), types `text` into it and presses `key`. A window can go from
// view between the search and the focus (X then refuses the focus), so focusing is retried for up to
// 30 s. Returns "" once the keys went to the focused prompt, else what stood in the way.
std::string answer_new_prompt(const std::set<std::string>& earlier, const std::string& text, const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string failure = "no unlock prompt appeared";
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string window = new_prompt(earlier, std::chrono::seconds(1));
        if (window.empty()) continue;
        const std::string focus = run("timeout 10 xdotool windowfocus --sync " + window + " 2>&1");
        if (focus.empty()) {
            // Separate commands: `type` takes every word after it as text.
            std::string typed = text.empty() ? "" : run("timeout 20 xdotool type --delay 10 '" + text + "' 2>&1");
            return typed.empty() ? run("timeout 10 xdotool key " + key + " 2>&1") : "typing: " + typed;
        }
        failure = "focusing prompt " + window + ": " + focus;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return failure;
}

// Run on a private X display, where the store asks the user to unlock: xdotool answers its prompt.
TEST(VaultPrompt, ALockedEntryIsUnlockedThroughTheStoresPrompt) {
    ASSERT_EQ(run("command -v xdotool >/dev/null && command -v /usr/libexec/gcr-prompter >/dev/null"), "")
        << "needs xdotool and gcr-prompter (scripts/setup installs them)";
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));

    // The password typed: the entry is read.
    std::set<std::string> earlier = prompt_windows();
    lock_default_collection();
    auto load = testing::start("session_load");
    ASSERT_EQ(answer_new_prompt(earlier, "test-pw", "Return"), "");
    EXPECT_EQ(load->wait(std::chrono::seconds(60)), json_answer(R"("kept")"));

    // The prompt cancelled: a failure, and the entry stays. The first prompt may still be on view.
    earlier = prompt_windows();
    lock_default_collection();
    auto clear = testing::start("session_clear");
    ASSERT_EQ(answer_new_prompt(earlier, "", "Escape"), "");
    EXPECT_EQ(clear->wait(std::chrono::seconds(60)), rejection("Cannot delete a locked item"));
    EXPECT_EQ(entries(), 1);
}

// The process that owns the store's name on the session bus, or 0.
pid_t store_process() {
    GVariant* reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"));
    if (!reply) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// The store's process ends (killed, or a crash) while its unlock prompt waits for the user: the waiting
// call fails with a clear text, and the call queued behind it reaches the store D-Bus starts again.
TEST(VaultPrompt, AStoreThatLeavesTheBusFailsOnlyTheCallWaitingOnIt) {
    unlock_default_collection("test-pw");
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    std::set<std::string> earlier = prompt_windows();
    lock_default_collection();
    auto load = testing::start("session_load");
    const std::string prompt = new_prompt(earlier);
    ASSERT_NE(prompt, "") << "no unlock prompt appeared";
    auto next = testing::start("session_load");
    const pid_t store = store_process();
    ASSERT_GT(store, 0);
    earlier = prompt_windows();
    earlier.insert(prompt);
    ASSERT_EQ(kill(store, SIGKILL), 0);
    EXPECT_EQ(load->wait(std::chrono::seconds(20)), rejection("The credential store left the session bus"));

    // The new store starts with the keyring locked, so it asks for the password too.
    EXPECT_EQ(answer_new_prompt(earlier, "test-pw", "Return"), "") << "then: " << next->wait(std::chrono::seconds(1));
    EXPECT_EQ(next->wait(std::chrono::seconds(30)), json_answer(R"("kept")"));
    EXPECT_EQ(load->count(), 1u);
    EXPECT_EQ(next->count(), 1u);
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
