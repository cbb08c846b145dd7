// The session entry in the desktop's Secret Service: libsecret's async calls on one vault thread.
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <libsecret/secret.h>

#include "vault.h"

namespace brevlo {
namespace {

const SecretSchema kSchema = {
    "com.brevlo.session",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
constexpr const char* kLabel = "Brevlo sign-in session";
constexpr const char* kStoreBusName = "org.freedesktop.secrets";
constexpr const char* kStoreLeft = "The credential store left the session bus";
constexpr const char* kNoResult = "The credential store ended the call without a result";

StoreOutcome failure_of(GError* error) {
    StoreOutcome out = StoreOutcome::failure(error->message ? error->message : "");
    g_error_free(error);
    return out;
}

// Owns the vault thread: a GMainContext pushed as that thread's default and a GMainLoop that never
// ends. Operations are queued and run one at a time, so answers come back in submission order
// (libsecret would otherwise let a later lookup overtake an earlier store).
//
// libsecret never completes a call whose store leaves the bus while its prompt shows, which would hold
// the queue for good. So the vault thread watches the store's bus name: when its owner leaves, the
// running operation fails and the queue moves on. No time limit otherwise: a person may take minutes
// over the prompt.
class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore() : context_(g_main_context_new()), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Submitting only writes to this eventfd: no GLib lock (which the vault thread holds while it
        // iterates) and no allocation on the caller's thread.
        if (wake_fd_ >= 0) {
            GSource* wake = g_unix_fd_source_new(wake_fd_, G_IO_IN);
            g_source_set_callback(wake, G_SOURCE_FUNC(&SecretServiceStore::on_wake), this, nullptr);
            g_source_attach(wake, context_);
            g_source_unref(wake);
        }
        std::thread([this, ctx = context_] {
            // A batch thread does not preempt the thread that woke it: submitting never costs the caller
            // its time slice while libsecret builds its D-Bus messages.
            sched_param param{};
            pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
            pthread_setname_np(pthread_self(), "brevlo-vault");
            g_main_context_push_thread_default(ctx);
            // An unreachable bus reports the name as vanished, with no owner seen: nothing to do.
            g_bus_watch_name(G_BUS_TYPE_SESSION, kStoreBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_store_appeared,
                             &on_store_vanished, this, nullptr);
            GMainLoop* loop = g_main_loop_new(ctx, FALSE);
            g_main_loop_run(loop);  // never quits: the store lives as long as the process
        }).detach();
    }

    void store(std::string secret, Done done) override { submit({Op::Kind::store, std::move(secret), std::move(done)}); }
    void read(Done done) override { submit({Op::Kind::read, {}, std::move(done)}); }
    void remove(Done done) override { submit({Op::Kind::remove, {}, std::move(done)}); }

private:
    struct Op {
        enum class Kind { store, read, remove };
        Kind kind;
        std::string secret;
        Done done;
    };
    // The user data of libsecret's callbacks for one operation, freed by the last of them. Answered
    // early (its store left the bus), it only waits for that callback, which may never come.
    struct Running {
        SecretServiceStore* self;
        Done done;
        bool answered = false;
        GList* items = nullptr;  // a removal's items still to delete (owned)
        ~Running() { g_list_free_full(items, g_object_unref); }
    };

    void submit(Op op) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(op));
            // A running operation starts the next one as it ends, and a scheduled pump is still to come:
            // wake the vault thread only when neither is under way (it spares the caller the wake-up).
            if (!busy_ && !pump_scheduled_) wake = pump_scheduled_ = true;
        }
        if (!wake) return;
        const std::uint64_t one = 1;
        if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) != sizeof one)
            g_main_context_invoke(context_, &SecretServiceStore::pump_source, this);
    }

    static gboolean on_wake(gint fd, GIOCondition, gpointer data) {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
        pump_source(data);
        return G_SOURCE_CONTINUE;
    }

    static gboolean pump_source(gpointer data) {
        auto* self = static_cast<SecretServiceStore*>(data);
        {
            std::lock_guard lock(self->mutex_);
            self->pump_scheduled_ = false;
        }
        self->pump();
        return G_SOURCE_REMOVE;
    }

    // On the vault thread: starts the next queued operation unless one is running.
    void pump() {
        Op op;
        {
            std::lock_guard lock(mutex_);
            if (busy_ || queue_.empty()) return;
            busy_ = true;
            op = std::move(queue_.front());
            queue_.pop_front();
        }
        auto* running = new Running{this, std::move(op.done)};
        running_ = running;
        switch (op.kind) {
            case Op::Kind::store: {
                // The binary call with an explicit length: the text call would cut the value at U+0000.
                SecretValue* value = secret_value_new(op.secret.data(), static_cast<gssize>(op.secret.size()), "text/plain");
                secret_password_store_binary(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &stored,
                                             running, "service", kVaultService, "account", kVaultAccount, nullptr);
                secret_value_unref(value);
                break;
            }
            case Op::Kind::read:
            case Op::Kind::remove: {
                // Locked items too, and unlocked first: the store asks the user (a desktop prompt). What
                // stays locked is then told as the store's failure, never as no entry. Matched by the two
                // attributes alone: a keyring locked since its store started shows only those, not the
                // schema name that a schema-bound search adds.
                const auto flags = static_cast<SecretSearchFlags>(
                    SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                    (op.kind == Op::Kind::read ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
                GHashTable* attributes =
                    secret_attributes_build(&kSchema, "service", kVaultService, "account", kVaultAccount, nullptr);
                secret_service_search(nullptr, nullptr, attributes, flags, nullptr,
                                      op.kind == Op::Kind::read ? &read_searched : &remove_searched, running);
                g_hash_table_unref(attributes);
                break;
            }
        }
    }

    static void stored(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        const bool done = secret_password_store_finish(result, &error);
        finish(data, error ? failure_of(error) : done ? StoreOutcome::ok() : StoreOutcome::failure(kNoResult));
    }

    // The items a search found (owned), or nullptr with the operation finished.
    static GList* searched(GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error || !items || static_cast<Running*>(data)->answered) {
            g_list_free_full(items, g_object_unref);
            finish(data, error ? failure_of(error) : StoreOutcome::no_entry());
            return nullptr;
        }
        return items;
    }

    static StoreOutcome text_of(SecretValue* value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        if (!is_valid_utf8(text)) return StoreOutcome::failure("Data is not UTF-8 encoded");
        return StoreOutcome::ok(std::move(text));
    }

    static void read_searched(GObject*, GAsyncResult* result, gpointer data) {
        GList* items = searched(result, data);
        if (!items) return;
        for (GList* at = items; at; at = at->next) {
            if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(at->data))) {
                StoreOutcome outcome = text_of(value);
                secret_value_unref(value);
                g_list_free_full(items, g_object_unref);
                return finish(data, std::move(outcome));
            }
        }
        // Every one still locked: the store says why when asked for the secret.
        auto* item = SECRET_ITEM(g_object_ref(items->data));
        g_list_free_full(items, g_object_unref);
        secret_item_load_secret(item, nullptr, &locked_loaded, data);
    }

    static void locked_loaded(GObject* source, GAsyncResult* result, gpointer data) {
        auto* item = SECRET_ITEM(source);
        GError* error = nullptr;
        secret_item_load_secret_finish(item, result, &error);
        SecretValue* value = error ? nullptr : secret_item_get_secret(item);
        g_object_unref(item);
        if (error) return finish(data, failure_of(error));
        if (!value) return finish(data, StoreOutcome::failure("Cannot get secret of a locked object"));
        StoreOutcome outcome = text_of(value);
        secret_value_unref(value);
        finish(data, std::move(outcome));
    }

    // Deletes the found items one by one; a locked one fails with the store's description.
    static void remove_searched(GObject*, GAsyncResult* result, gpointer data) {
        GList* items = searched(result, data);
        if (!items) return;
        static_cast<Running*>(data)->items = items;
        delete_next(data);
    }

    static void delete_next(gpointer data) {
        auto* running = static_cast<Running*>(data);
        if (!running->items || running->answered) return finish(data, StoreOutcome::ok());
        GList* first = running->items;
        running->items = g_list_remove_link(running->items, first);
        auto* item = SECRET_ITEM(first->data);
        g_list_free_1(first);
        secret_item_delete(item, nullptr, &deleted, data);
        g_object_unref(item);
    }

    static void deleted(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (!secret_item_delete_finish(SECRET_ITEM(source), result, &error))
            return finish(data, error ? failure_of(error) : StoreOutcome::failure(kNoResult));
        delete_next(data);
    }

    // The operation's last callback: answers it unless that was done already.
    static void finish(gpointer data, StoreOutcome outcome) {
        auto* running = static_cast<Running*>(data);
        if (!running->answered) running->self->answer(running, std::move(outcome));
        delete running;
    }

    // Answers the running operation, then starts the next one.
    void answer(Running* running, StoreOutcome outcome) {
        running->answered = true;
        running_ = nullptr;
        Done done = std::move(running->done);
        done(std::move(outcome));
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        pump();
    }

    static void on_store_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<SecretServiceStore*>(data)->store_on_bus_ = true;
    }

    static void on_store_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SecretServiceStore*>(data);
        if (!std::exchange(self->store_on_bus_, false)) return;  // not started yet: D-Bus starts it on demand
        // libsecret keeps the departed store's proxy and session: dropped, the next call reaches (and so
        // starts) a new store.
        secret_service_disconnect();
        if (self->running_) self->answer(self->running_, StoreOutcome::failure(kStoreLeft));
    }

    GMainContext* context_;
    int wake_fd_;
    std::mutex mutex_;
    std::deque<Op> queue_;
    bool busy_ = false;
    bool pump_scheduled_ = false;
    // Vault thread only.
    Running* running_ = nullptr;
    bool store_on_bus_ = false;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
    // Made on the first session command and never destroyed: its thread runs until the process ends.
    static auto* const store = new std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>());
    return *store;
}

}  // namespace brevlo
