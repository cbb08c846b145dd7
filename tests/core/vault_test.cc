// The session vault against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

void store_foreign(const char* schema_name, const char* secret) {
    const SecretSchema schema = schema_named(schema_name);
    GError* error = nullptr;
    EXPECT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Another program's item", secret, nullptr,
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
    unlock_default_collection("test-pw");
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
    unlock_default_collection("test-pw");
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
