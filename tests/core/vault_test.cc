// The session vault against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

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

int entries();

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

// Items another program stores under the entry's two attributes, with a schema of its own.
SecretSchema schema_named(const char* name) {
    SecretSchema schema = kSchema;
    schema.name = name;
    return schema;
}

void store_foreign(const char* schema_name, const char* secret, const std::string& collection = SECRET_COLLECTION_DEFAULT) {
    const SecretSchema schema = schema_named(schema_name);
    GError* error = nullptr;
    EXPECT_TRUE(secret_password_store_sync(&schema, collection.c_str(), "Another program's item", secret, nullptr,
                                           &error, ENTRY_ATTRIBUTES))
        << take_message(error);
}

// The foreign item's secret, or "(none)".
std::string foreign_secret(const char* schema_name) {
    const SecretSchema schema = schema_named(schema_name);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, ENTRY_ATTRIBUTES);
    if (error) return "error: " + take_message(error);
    std::string text = secret ? secret : "(none)";
    secret_password_free(secret);
    return text;
}

void clear_foreign(const char* schema_name) {
    const SecretSchema schema = schema_named(schema_name);
    secret_password_clear_sync(&schema, nullptr, nullptr, ENTRY_ATTRIBUTES);
}

constexpr const char* kTheirsBefore = "org.example.notes";
constexpr const char* kTheirsAfter = "org.example.chat";

// The other schema's two items hold what was stored in them; then they are removed.
void expect_foreign_intact_then_clear() {
    EXPECT_EQ(foreign_secret(kTheirsBefore), "theirs, stored before");
    EXPECT_EQ(foreign_secret(kTheirsAfter), "theirs, stored after");
    clear_foreign(kTheirsBefore);
    clear_foreign(kTheirsAfter);
}

TEST_F(Vault, OnlyTheItemOfOurSchemaIsReadReplacedAndCleared) {
    store_foreign(kTheirsBefore, "theirs, stored before");
    EXPECT_EQ(call("session_load"), json_answer("null"));
    ASSERT_EQ(call("session_save", R"({"value":"ours"})"), json_answer("null"));
    store_foreign(kTheirsAfter, "theirs, stored after");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call("session_load"), json_answer(R"("ours")")) << "load " << i;

    ASSERT_EQ(call("session_save", R"({"value":"ours again"})"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer(R"("ours again")"));
    EXPECT_EQ(entries(), 1);

    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    expect_foreign_intact_then_clear();
}

TEST_F(Vault, ASessionSavedByOneProcessIsLoadedByTheNext) {
    const std::string invoke_tool = BREVLO_INVOKE;
    EXPECT_EQ(run(invoke_tool + R"( session_save '{"value":"from the first process é"}')"), "resolve null\n");
    EXPECT_EQ(run(invoke_tool + " session_load '{}'"), "resolve \"from the first process é\"\n");
    EXPECT_EQ(call("session_load"), json_answer(R"("from the first process é")"));
}

// A call on the session bus, as another program (or the desktop) would make it. The connection is kept,
// and with it the store's sessions opened on it.
GVariant* bus_call(const char* destination, const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << take_message(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) ADD_FAILURE() << method << ": " << take_message(error);
    return reply;
}

GVariant* secret_service_call(const char* path, const char* interface, const char* method, GVariant* args) {
    return bus_call("org.freedesktop.secrets", path, interface, method, args);
}

constexpr const char* kService = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

GVariant* service_call(const char* method, GVariant* args) {
    return secret_service_call(kService, "org.freedesktop.Secret.Service", method, args);
}

void lock_collection(const std::string& path) {
    const char* collections[] = {path.c_str(), nullptr};
    if (GVariant* reply = service_call("Lock", g_variant_new("(^ao)", collections))) g_variant_unref(reply);
}

void lock_default_collection() { lock_collection("/org/freedesktop/secrets/aliases/default"); }

// Makes `path` the default collection, where saves go.
void set_default_collection(const std::string& path) {
    if (GVariant* reply = service_call("SetAlias", g_variant_new("(so)", "default", path.c_str()))) g_variant_unref(reply);
}

// A keyring password as a secret of a plain session on this process's bus connection.
GVariant* password_secret(const char* password) {
    GVariant* session = service_call("OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    const gchar* session_path = "/";
    if (session) g_variant_get(session, "(v&o)", nullptr, &session_path);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    if (session) g_variant_unref(session);
    return secret;
}

// gnome-keyring's own interface for its tools: unlocking with the keyring's password and creating a
// keyring without a prompt (the standard calls ask the user for the password).
GVariant* keyring_tool_call(const char* method, GVariant* args) {
    return secret_service_call(kService, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, args);
}

void unlock_collection(const std::string& path, const char* password) {
    if (GVariant* reply = keyring_tool_call("UnlockWithMasterPassword",
                                            g_variant_new("(o@(oayays))", path.c_str(), password_secret(password))))
        g_variant_unref(reply);
}

// A new keyring, unlocked; its object path.
std::string create_collection(const char* label, const char* password) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
    GVariant* reply = keyring_tool_call("CreateWithMasterPassword",
                                        g_variant_new("(a{sv}@(oayays))", &properties, password_secret(password)));
    if (!reply) return "";
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string created = path;
    g_variant_unref(reply);
    return created;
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
    unlock_collection(kLogin, "test-pw");
    EXPECT_EQ(call("session_load"), json_answer(R"("kept")"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(call("session_load"), json_answer("null"));
}

// A session entry written straight into `collection`, as builds that saved into whichever keyring was the
// default left them.
void store_ours_in(const std::string& collection, const char* text) {
    SecretValue* value = secret_value_new(text, -1, "text/plain");
    GError* error = nullptr;
    EXPECT_TRUE(secret_password_store_binary_sync(&kSchema, collection.c_str(), "Brevlo sign-in session", value, nullptr,
                                                  &error, ENTRY_ATTRIBUTES))
        << take_message(error);
    secret_value_unref(value);
}

// The collections that hold a session entry, locked or not, one a copy, sorted.
std::vector<std::string> our_copies() {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &error, ENTRY_ATTRIBUTES);
    if (error) ADD_FAILURE() << take_message(error);
    std::vector<std::string> collections;
    for (GList* at = items; at; at = at->next) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data));
        collections.push_back(path.substr(0, path.rfind('/')));
    }
    g_list_free_full(items, g_object_unref);
    std::sort(collections.begin(), collections.end());
    return collections;
}

std::vector<std::string> copies_in(std::initializer_list<std::string> collections) {
    std::vector<std::string> sorted(collections);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// A desktop with two keyrings, "login" and a second one that each test makes. Run where no unlock prompt
// can appear (no display): a prompt is dismissed at once, as when the user cancels it. Each test leaves
// both keyrings unlocked, "login" the default, and no entry.
class VaultKeyrings : public ::testing::Test {
protected:
    void SetUp() override {
        second_ = create_collection("Second", "second-pw");
        ASSERT_NE(second_, "");
        ASSERT_EQ(call("session_clear"), json_answer("null"));
    }
    void TearDown() override {
        unlock_collection(kLogin, "test-pw");
        unlock_collection(second_, "second-pw");
        set_default_collection(kLogin);
        secret_password_clear_sync(&kSchema, nullptr, nullptr, ENTRY_ATTRIBUTES);
    }
    std::string second_;
};

// The default keyring changes between sign-ins: a save leaves its text the only copy, wherever the
// earlier ones were.
TEST_F(VaultKeyrings, ASaveLeavesTheOnlyCopyWhicheverKeyringIsTheDefault) {
    ASSERT_EQ(call("session_save", R"({"value":"first"})"), json_answer("null"));
    set_default_collection(second_);
    ASSERT_EQ(call("session_save", R"({"value":"second"})"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({second_}));
    set_default_collection(kLogin);
    ASSERT_EQ(call("session_save", R"({"value":"fresh"})"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({kLogin}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("session_load"), json_answer(R"("fresh")")) << "load " << i;

    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({}));
}

// A signed-out agent stays signed out when a keyring that was locked during the clear is unlocked later.
TEST_F(VaultKeyrings, AClearLeavesNoCopyForALaterUnlockToReveal) {
    ASSERT_EQ(call("session_save", R"({"value":"first"})"), json_answer("null"));
    set_default_collection(second_);
    ASSERT_EQ(call("session_save", R"({"value":"second"})"), json_answer("null"));
    lock_collection(kLogin);
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    unlock_collection(kLogin, "test-pw");
    EXPECT_EQ(call("session_load"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({}));
}

// An earlier copy in a keyring that stays locked (its prompt dismissed) cannot be deleted: the save fails
// and changes nothing, so no copy older than the last save survives it.
TEST_F(VaultKeyrings, ASaveThatCannotDeleteALockedEarlierCopyChangesNothing) {
    ASSERT_EQ(call("session_save", R"({"value":"first"})"), json_answer("null"));
    set_default_collection(second_);
    lock_collection(kLogin);
    EXPECT_EQ(call("session_save", R"({"value":"second"})"), rejection("Cannot delete a locked item"));
    EXPECT_EQ(our_copies(), copies_in({kLogin}));
    EXPECT_EQ(call("session_load"), rejection("Cannot get secret of a locked object"));
    unlock_collection(kLogin, "test-pw");
    EXPECT_EQ(call("session_load"), json_answer(R"("first")"));
    ASSERT_EQ(call("session_save", R"({"value":"second"})"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({second_}));
    EXPECT_EQ(call("session_load"), json_answer(R"("second")"));
}

// Copies that earlier builds left in two keyrings: a load answers the one written last (the default
// keyring holds the older one here), and the next save leaves one copy.
TEST_F(VaultKeyrings, OfCopiesLeftInTwoKeyringsTheOneWrittenLastIsLoaded) {
    store_ours_in(kLogin, "older");
    // The store dates items to the second.
    const std::time_t written = std::time(nullptr);
    while (std::time(nullptr) == written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store_ours_in(second_, "newer");
    EXPECT_EQ(call("session_load"), json_answer(R"("newer")"));
    ASSERT_EQ(call("session_save", R"({"value":"fresh"})"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({kLogin}));
    EXPECT_EQ(call("session_load"), json_answer(R"("fresh")"));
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
// shows within `limit`; "" if none does. The prompter may give a later prompt the id of one gone from view:
// an id of `earlier` seen gone from view is taken out of it, so that it counts as new when it shows again.
std::string new_prompt(std::set<std::string>& earlier, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::set<std::string> visible = prompt_windows();
        for (const std::string& id : visible)
            if (!earlier.count(id)) return id;
        std::erase_if(earlier, [&](const std::string& id) { return !visible.count(id); });
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Focuses a new prompt (none of `earlier`), types `text` into it and presses `key`. A window can go from
// view between the search and the focus (X then refuses the focus), so focusing is retried for up to
// 30 s. Returns "" once the keys went to the focused prompt (which goes into `answered`, if given), else
// what stood in the way.
std::string answer_new_prompt(const std::set<std::string>& earlier, const std::string& text, const std::string& key,
                              std::set<std::string>* answered = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string failure = "no unlock prompt appeared";
    std::set<std::string> shown = earlier;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string window = new_prompt(shown, std::chrono::seconds(1));
        if (window.empty()) continue;
        const std::string focus = run("timeout 10 xdotool windowfocus --sync " + window + " 2>&1");
        if (focus.empty()) {
            // Separate commands: `type` takes every word after it as text.
            std::string typed = text.empty() ? "" : run("timeout 20 xdotool type --delay 10 '" + text + "' 2>&1");
            if (!typed.empty()) return "typing: " + typed;
            const std::string pressed = run("timeout 10 xdotool key " + key + " 2>&1");
            if (answered) answered->insert(window);
            // The prompter may give a later prompt the id of one gone from view: once this one has gone, its id
            // counts as new again.
            for (int i = 0; i < 100 && prompt_windows().count(window); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (answered && !prompt_windows().count(window)) answered->erase(window);
            return pressed;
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
    unlock_collection(kLogin, "test-pw");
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

// Whether the store's name has an owner on the session bus.
bool store_on_bus() {
    GVariant* reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", "org.freedesktop.secrets"));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    if (reply) g_variant_unref(reply);
    return owned;
}

// Kills the store's process (as a crash would) and waits, 20 s at most, until its name is free.
void kill_store() {
    const pid_t store = store_process();
    ASSERT_GT(store, 0);
    ASSERT_EQ(kill(store, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store_on_bus()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed store still owns its name";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This thread's own libsecret calls would still go to the dead store: nothing here runs the main
    // context that tells libsecret it left.
    secret_service_disconnect();
}

// A keyring daemon that D-Bus starts again has its keyring locked and shows no item's schema name until
// it is unlocked. Cancelled, the prompt leaves a failure (never "nothing stored"); answered, our session
// is found, and only ours is read and cleared.
TEST(VaultPrompt, AKeyringRestartedLockedGivesOurSessionOnceUnlocked) {
    secret_service_disconnect();  // an earlier test may have killed the store this thread knew
    unlock_collection(kLogin, "test-pw");
    store_foreign(kTheirsBefore, "theirs, stored before");
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    store_foreign(kTheirsAfter, "theirs, stored after");
    kill_store();

    std::set<std::string> earlier = prompt_windows();
    auto load = testing::start("session_load");
    ASSERT_EQ(answer_new_prompt(earlier, "", "Escape"), "");
    EXPECT_EQ(load->wait(std::chrono::seconds(60)), rejection("Cannot get secret of a locked object"));
    earlier = prompt_windows();
    auto clear = testing::start("session_clear");
    ASSERT_EQ(answer_new_prompt(earlier, "", "Escape"), "");
    EXPECT_EQ(clear->wait(std::chrono::seconds(60)), rejection("Cannot delete a locked item"));

    earlier = prompt_windows();
    load = testing::start("session_load");
    ASSERT_EQ(answer_new_prompt(earlier, "test-pw", "Return"), "");
    EXPECT_EQ(load->wait(std::chrono::seconds(60)), json_answer(R"("kept")"));
    EXPECT_EQ(call("session_clear"), json_answer("null"));
    EXPECT_EQ(call("session_load"), json_answer("null"));
    expect_foreign_intact_then_clear();
}

// Sends this process's standard error to a file until stop(), which returns what was written.
class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/brevlo-stderr.XXXXXX";
        file_ = mkstemp(path);
        if (file_ >= 0) unlink(path);
        saved_ = dup(STDERR_FILENO);
        if (file_ >= 0 && saved_ >= 0) dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture() { stop(); }
    std::string stop() {
        if (saved_ < 0) return text_;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
        close(file_);
        std::fputs(text_.c_str(), stderr);  // still shown in the test's log
        return text_;
    }

private:
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

// GLib's CRITICAL and WARNING lines in `text`, one a line.
std::string glib_complaints(const std::string& text) {
    std::string found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos)
            found += line + "\n";
    return found;
}

// A store killed under its unlock prompt, again and again (each new store starts locked): every waiting
// call fails, libsecret's abandoned calls end quietly, and the last store's prompt still works.
TEST(VaultPrompt, StoresKilledUnderThePromptLeaveNothingOnStderr) {
    StderrCapture capture;
    unlock_collection(kLogin, "test-pw");
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    std::set<std::string> earlier = prompt_windows();
    for (int round = 0; round < 3; ++round) {
        lock_default_collection();
        auto load = testing::start("session_load");
        const std::string prompt = new_prompt(earlier);
        ASSERT_NE(prompt, "") << "no unlock prompt appeared in round " << round;
        earlier.insert(prompt);
        kill_store();
        EXPECT_EQ(load->wait(std::chrono::seconds(20)), rejection("The credential store left the session bus"))
            << "round " << round;
    }
    auto load = testing::start("session_load");
    EXPECT_EQ(answer_new_prompt(earlier, "test-pw", "Return"), "");
    EXPECT_EQ(load->wait(std::chrono::seconds(60)), json_answer(R"("kept")"));
    EXPECT_EQ(glib_complaints(capture.stop()), "");
}

// The prompts the store has its prompter show, read off the session bus by a monitor of its own: the
// keyring each one asks for ("login" for the login keyring), in order. Windows cannot tell them apart:
// the prompter's window ids come round again.
class PromptLog {
public:
    PromptLog() {
        GError* error = nullptr;
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        bus_ = address ? g_dbus_connection_new_for_address_sync(
                             address,
                             static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, &error)
                       : nullptr;
        if (!bus_) {
            ADD_FAILURE() << "no session bus: " << take_message(error);
            return;
        }
        g_dbus_connection_add_filter(bus_, &PromptLog::filter, this, nullptr);
        const char* rules[] = {"type='method_call',interface='org.gnome.keyring.internal.Prompter',member='PerformPrompt'",
                               nullptr};
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      30000, nullptr, &error);
        if (reply) g_variant_unref(reply);
        else ADD_FAILURE() << "BecomeMonitor: " << take_message(error);
    }
    ~PromptLog() {
        if (!bus_) return;
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    std::vector<std::string> keyrings() {
        std::lock_guard lock(mutex_);
        return keyrings_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return keyrings_.size();
    }

private:
    // On GDBus's worker thread. A monitor only listens: calls and signals are dropped, not answered.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        const GDBusMessageType type = g_dbus_message_get_message_type(message);
        if (!incoming || (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL && type != G_DBUS_MESSAGE_TYPE_SIGNAL)) return message;
        GVariant* body = g_dbus_message_get_body(message);
        if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && g_strcmp0(g_dbus_message_get_member(message), "PerformPrompt") == 0 &&
            body && g_variant_is_of_type(body, G_VARIANT_TYPE("(osa{sv}s)"))) {
            GVariant* properties = g_variant_get_child_value(body, 2);
            const gchar* description = "";
            g_variant_lookup(properties, "description", "&s", &description);
            auto* self = static_cast<PromptLog*>(data);
            std::lock_guard lock(self->mutex_);
            self->keyrings_.push_back(keyring_named(description));
            g_variant_unref(properties);
        }
        g_object_unref(message);
        return nullptr;
    }
    // "An application wants access to the keyring “Spare”, but it is locked": Spare.
    static std::string keyring_named(const std::string& description) {
        const std::string open_quote = "\u201c", close_quote = "\u201d";
        const std::size_t open = description.find(open_quote), close = description.find(close_quote);
        if (open != std::string::npos && close != std::string::npos && close > open)
            return description.substr(open + open_quote.size(), close - open - open_quote.size());
        if (description.find("login keyring") != std::string::npos) return "login";
        return description;
    }
    GDBusConnection* bus_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> keyrings_;
};

// Escape to every prompt on view.
void dismiss_prompts() {
    for (const std::string& window : prompt_windows())
        if (run("timeout 10 xdotool windowfocus --sync " + window + " 2>&1").empty()) run("timeout 10 xdotool key Escape");
}

// The answer of `call`, which is to come without any further prompt than the `log` holds now (60 s at
// most). A further prompt is a failure; it is dismissed, so that the call can end.
Answer answer_without_prompt(testing::RecordingResponder& call, PromptLog& log) {
    const std::size_t shown = log.count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool failed = false;
    while (!call.count() && std::chrono::steady_clock::now() < deadline) {
        if (log.count() > shown) {
            if (!failed) ADD_FAILURE() << "the store asked for the keyring " << log.keyrings().back();
            failed = true;
            dismiss_prompts();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return call.wait(std::chrono::seconds(0));
}

Answer unprompted(PromptLog& log, std::string_view name, std::string json_args = "{}") {
    return answer_without_prompt(*testing::start(name, std::move(json_args)), log);
}

using Keyrings = std::vector<std::string>;

// Our entry in the open "login" keyring, another program's item under the entry's two attributes in a
// second keyring, locked: nothing asks for the second keyring, which cannot hold our entry.
TEST(VaultPrompt, AnOpenEntryIsUsedWithoutAskingForAnotherKeyring) {
    secret_service_disconnect();  // an earlier test may have killed the store this thread knew
    unlock_collection(kLogin, "test-pw");
    ASSERT_EQ(call("session_clear"), json_answer("null"));
    const std::string other = create_collection("Other", "other-pw");
    store_foreign(kTheirsBefore, "theirs, stored before", other);
    lock_collection(other);

    PromptLog prompts;
    EXPECT_EQ(unprompted(prompts, "session_save", R"({"value":"ours"})"), json_answer("null"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(unprompted(prompts, "session_load"), json_answer(R"("ours")")) << "load " << i;
    EXPECT_EQ(unprompted(prompts, "session_clear"), json_answer("null"));
    EXPECT_EQ(unprompted(prompts, "session_load"), json_answer("null"));
    EXPECT_EQ(prompts.keyrings(), Keyrings{});

    unlock_collection(other, "other-pw");
    EXPECT_EQ(foreign_secret(kTheirsBefore), "theirs, stored before");
    clear_foreign(kTheirsBefore);
}

// Two keyrings loaded locked by a store that started afresh, which shows only hashes of the items'
// attributes. The store asks for one keyring at a time, and only for one that may hold a copy of ours:
// a load stops at the first copy it can read; a save and a clear also reach a copy an earlier build left
// in the other keyring.
TEST(VaultPrompt, KeyringsRestartedLockedAreAskedForOneAtATimeAndOnlyWhereOursMayBe) {
    secret_service_disconnect();
    unlock_collection(kLogin, "test-pw");
    ASSERT_EQ(call("session_clear"), json_answer("null"));
    const std::string spare = create_collection("Spare", "spare-pw");
    store_foreign(kTheirsBefore, "theirs, stored before", spare);
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    PromptLog prompts;

    // Another program's item in the second keyring: only "login" is asked for.
    kill_store();
    std::set<std::string> earlier = prompt_windows();
    auto load = testing::start("session_load");
    ASSERT_EQ(answer_new_prompt(earlier, "test-pw", "Return", &earlier), "");
    ASSERT_EQ(answer_without_prompt(*load, prompts), json_answer(R"("kept")"));
    EXPECT_EQ(prompts.keyrings(), Keyrings{"login"});

    // A copy in the second keyring too, as an earlier build left it: a save asks for that keyring (to
    // delete the copy), then for "login" (to write into it).
    unlock_collection(spare, "spare-pw");
    store_ours_in(spare, "left behind");
    kill_store();
    auto save = testing::start("session_save", R"({"value":"fresh"})");
    ASSERT_EQ(answer_new_prompt(earlier, "spare-pw", "Return", &earlier), "");
    ASSERT_EQ(answer_new_prompt(earlier, "test-pw", "Return", &earlier), "");
    EXPECT_EQ(answer_without_prompt(*save, prompts), json_answer("null"));
    EXPECT_EQ(unprompted(prompts, "session_load"), json_answer(R"("fresh")"));
    EXPECT_EQ(our_copies(), copies_in({kLogin}));
    EXPECT_EQ(prompts.keyrings(), (Keyrings{"login", "Spare", "login"}));

    // Left behind again: a load asks only for "login"; a clear then asks for the second keyring as well.
    store_ours_in(spare, "left behind");
    kill_store();
    load = testing::start("session_load");
    ASSERT_EQ(answer_new_prompt(earlier, "test-pw", "Return", &earlier), "");
    EXPECT_EQ(answer_without_prompt(*load, prompts), json_answer(R"("fresh")"));
    auto clear = testing::start("session_clear");
    ASSERT_EQ(answer_new_prompt(earlier, "spare-pw", "Return", &earlier), "");
    EXPECT_EQ(answer_without_prompt(*clear, prompts), json_answer("null"));
    EXPECT_EQ(unprompted(prompts, "session_load"), json_answer("null"));
    EXPECT_EQ(our_copies(), copies_in({}));
    EXPECT_EQ(prompts.keyrings(), (Keyrings{"login", "Spare", "login", "login", "Spare"}));
    EXPECT_EQ(foreign_secret(kTheirsBefore), "theirs, stored before");
    clear_foreign(kTheirsBefore);
}

// The pid that owns `name` on the session bus, asked over a connection of its own (the shared one would
// end this process when the bus goes), or 0.
pid_t bus_owner_process(const char* name) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << take_message(error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    guint32 pid = 0;
    if (reply) g_variant_get(reply, "(u)", &pid);
    else ADD_FAILURE() << name << ": " << take_message(error);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return static_cast<pid_t>(pid);
}

// Whether `pid` has ended (gone, or a zombie not yet reaped by its parent).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 4, ") Z ") == 0;
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// brevlo-invoke --lines as a child process: commands go to its standard input, answers come one a line
// from its standard output, and its standard error is kept in a file.
class InvokeChild {
public:
    InvokeChild() {
        signal(SIGPIPE, SIG_IGN);  // a child that ended shows as a failed write, not as this process's end
        int in[2], out[2];
        char path[] = "/tmp/brevlo-child-stderr.XXXXXX";
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (err_ = mkstemp(path)) < 0) return;
        unlink(path);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(BREVLO_INVOKE), const_cast<char*>("--lines"), nullptr};
        if (posix_spawn(&pid_, BREVLO_INVOKE, &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~InvokeChild() {
        close_input();
        if (pid_ > 0 && !ends_within(pid_, std::chrono::seconds(10))) kill(pid_, SIGKILL);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << "the child took no input";
    }

    // The next answer, or what stood in its way within `limit`.
    std::string answer(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(no answer within " + std::to_string(limit.count()) + " s)";
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[1024];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "(the child ended: " + describe_end() + ")";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // How the child ended, once it did within `limit`.
    std::string wait(std::chrono::seconds limit) {
        if (!ends_within(pid_, limit)) return "still running";
        return describe_end();
    }

    std::string error_text() const {
        std::string text;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(err_, buf, sizeof buf, at);
            if (n <= 0) return text;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::string describe_end() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return "not a child";
        pid_ = 0;
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "stopped";
    }

    pid_t pid_ = 0;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
};

// Run in a D-Bus session of its own, which the test ends: the program's vault calls fail from then on,
// and the program goes on (GDBus would end it by default) until it is closed.
TEST(VaultBus, TheSessionBusEndingFailsLaterCallsAndTheProgramGoesOn) {
    const pid_t bus = bus_owner_process("org.freedesktop.DBus");
    ASSERT_GT(bus, 0);
    InvokeChild program;
    ASSERT_GT(program.pid(), 0);
    program.send(R"(session_save {"value":"kept"})");
    ASSERT_EQ(program.answer(), "resolve null");
    program.send("session_load");
    ASSERT_EQ(program.answer(), R"(resolve "kept")");
    const pid_t store = bus_owner_process("org.freedesktop.secrets");
    ASSERT_GT(store, 0);

    ASSERT_EQ(kill(bus, SIGKILL), 0);
    ASSERT_TRUE(ends_within(bus, std::chrono::seconds(20))) << "the bus daemon did not end";
    program.send("session_load");
    EXPECT_EQ(program.answer(), R"(reject "The session bus is gone")");
    program.send(R"(session_save {"value":"new"})");
    EXPECT_EQ(program.answer(), R"(reject "The session bus is gone")");
    program.send("session_clear");
    EXPECT_EQ(program.answer(), R"(reject "The session bus is gone")");

    program.close_input();
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), "exit 0");
    EXPECT_EQ(glib_complaints(program.error_text()), "");
    // The keyring daemon goes with its bus.
    if (!ends_within(store, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the keyring daemon outlived its bus";
        kill(store, SIGKILL);
    }
}

// Run on a private display, in a D-Bus session of its own that the test ends. Thousands of calls wait
// behind an unlock prompt when the bus goes: each is answered once, in order, and all of them from the
// same depth of the vault thread's stack (calls ended one inside the last one's answer took the thread's
// stack down, given a deep enough queue).
TEST(VaultQueue, CallsQueuedBehindAPromptWhenTheBusEndsAreAnsweredInOrderOnAFlatStack) {
    ASSERT_EQ(call("session_save", R"({"value":"kept"})"), json_answer("null"));
    const pid_t bus = bus_owner_process("org.freedesktop.DBus");
    ASSERT_GT(bus, 0);
    PromptLog prompts;
    lock_default_collection();

    constexpr std::size_t kCalls = 3000;
    std::mutex mutex;
    std::vector<std::size_t> order;
    std::vector<std::uintptr_t> frames;  // the stack depth of each answer, as its frame's address
    std::vector<std::shared_ptr<testing::RecordingResponder>> calls;
    auto issue = [&](std::size_t index) {
        static const char* const commands[][2] = {
            {"session_load", "{}"}, {"session_save", R"({"value":"new"})"}, {"session_clear", "{}"}};
        auto responder = std::make_shared<testing::RecordingResponder>();
        responder->on_answer = [&mutex, &order, &frames, index](const Answer&) {
            const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            std::lock_guard lock(mutex);
            order.push_back(index);
            frames.push_back(frame);
        };
        const auto& [name, args] = commands[index % 3];
        invoke(name, CommandPayload::json(args), responder);
        calls.push_back(responder);
    };
    issue(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (prompts.count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(prompts.keyrings(), Keyrings{"login"}) << "the first call is to wait on the unlock prompt";
    for (std::size_t i = 1; i < kCalls; ++i) issue(i);

    ASSERT_EQ(kill(bus, SIGKILL), 0);
    ASSERT_NE(calls.back()->wait(std::chrono::seconds(60)).kind, Answer::Kind::none) << "the last call got no answer";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
        EXPECT_EQ(calls[i]->count(), 1u) << "call " << i;
        if (calls[i]->wait(std::chrono::seconds(0)) != rejection("The session bus is gone") && wrong++ < 3)
            ADD_FAILURE() << "call " << i << ": " << calls[i]->wait(std::chrono::seconds(0));
    }
    EXPECT_EQ(wrong, 0u);
    std::lock_guard lock(mutex);
    std::vector<std::size_t> in_order(kCalls);
    for (std::size_t i = 0; i < kCalls; ++i) in_order[i] = i;
    EXPECT_EQ(order == in_order, true) << "answers came out of order";
    ASSERT_EQ(frames.size(), kCalls);
    const auto [shallowest, deepest] = std::minmax_element(frames.begin(), frames.end());
    std::printf("%zu answers, their frames spread over %zu bytes of stack\n", frames.size(),
                static_cast<std::size_t>(*deepest - *shallowest));
    EXPECT_LT(*deepest - *shallowest, 64u * 1024) << "the answers' frames spread over " << *deepest - *shallowest
                                                   << " bytes of the vault thread's stack";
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
