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
constexpr const char* kBusGone = "The session bus is gone";
constexpr const char* kPromptEnded = "The credential store's prompt ended without a result";
// The store's own descriptions, also told for a locked item whose schema it hides: that may be ours.
constexpr const char* kLockedRead = "Cannot get secret of a locked object";
constexpr const char* kLockedDelete = "Cannot delete a locked item";

StoreOutcome failure_of(GError* error) {
    StoreOutcome out = StoreOutcome::failure(error->message ? error->message : "");
    g_error_free(error);
    return out;
}

// The Secret Service proxy the vault opens for itself. libsecret's own prompt step answers a prompt that
// ended without a result (its store left the bus) with a null error, which GTask refuses with a CRITICAL,
// and the call never completes; here that prompt fails.
struct VaultService {
    SecretService parent;
};
struct VaultServiceClass {
    SecretServiceClass parent_class;
};
G_DEFINE_TYPE(VaultService, vault_service, SECRET_TYPE_SERVICE)

void vault_service_init(VaultService*) {}

void prompt_performed(GObject* source, GAsyncResult* result, gpointer data) {
    GTask* task = G_TASK(data);
    GError* error = nullptr;
    GVariant* outcome = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
    if (error) g_task_return_error(task, error);
    else if (!outcome) g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", kPromptEnded);
    else g_task_return_pointer(task, outcome, GDestroyNotify(g_variant_unref));
    g_object_unref(task);
}

void vault_service_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(self, cancellable, callback, data);
    // The prompt reports its own cancellation (it dismisses the prompt first).
    g_task_set_check_cancellable(task, FALSE);
    secret_prompt_perform(prompt, nullptr, return_type, cancellable, &prompt_performed, task);
}

GVariant* vault_service_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void vault_service_class_init(VaultServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_async = &vault_service_prompt_async;
    service->prompt_finish = &vault_service_prompt_finish;
}

// Owns the vault thread: a GMainContext pushed as that thread's default and a GMainLoop that never
// ends. Operations are queued and run one at a time, so answers come back in submission order
// (libsecret would otherwise let a later lookup overtake an earlier store).
//
// A call whose store leaves the bus, or whose bus closes, must not hold the queue. So the vault thread
// watches the store's bus name and its bus connection: when the store leaves or the bus closes, the
// running operation fails at once with a text that says so, its libsecret call is cancelled and the
// queue moves on. No time limit otherwise: a person may take minutes over the prompt.
//
// Reads and deletions go by the entry's two attributes, which another program's item may carry too, so
// only items of our schema count. A store started afresh with its keyring locked shows an item's schema
// name only once the item is unlocked: such items are unlocked first (the store's prompt) and searched
// again.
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
            connect_bus();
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
    // One operation's state, the user data of its libsecret callbacks, freed by the last of them.
    // Answered early (its store or bus went away), its libsecret call is cancelled and it only waits for
    // that call's callback.
    struct Running {
        SecretServiceStore* self;
        Op::Kind kind;
        std::string secret;  // a store's
        Done done;
        GCancellable* cancellable = g_cancellable_new();
        bool answered = false;
        bool unlock_tried = false;
        bool maybe_ours_locked = false;  // a removal found locked items that may be ours
        GList* items = nullptr;  // a removal's items still to delete (owned)
        ~Running() {
            g_list_free_full(items, g_object_unref);
            g_object_unref(cancellable);
        }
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

    // On the vault thread: takes the session bus connection that libsecret will use, before libsecret
    // does. GDBus ends the process when a shared connection closes, unless told otherwise; here the
    // calls fail instead. Without a bus, libsecret's calls fail with its own description, and the next
    // call tries again.
    void connect_bus() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", G_CALLBACK(&SecretServiceStore::on_bus_closed), this);
        g_bus_watch_name_on_connection(bus, kStoreBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_store_appeared,
                                       &on_store_vanished, this, nullptr);
        bus_ = bus;
    }

    bool bus_gone() const { return bus_ && g_dbus_connection_is_closed(bus_); }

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
        auto* running = new Running{this, op.kind, std::move(op.secret), std::move(op.done)};
        running_ = running;
        if (!bus_) connect_bus();
        if (bus_gone()) return finish(running, StoreOutcome::failure(kBusGone));
        if (service_) return start(running);
        // Opening reaches the store, and so starts it when it is not running.
        secret_service_open(vault_service_get_type(), nullptr, SECRET_SERVICE_NONE, running->cancellable, &opened,
                            running);
    }

    static void opened(GObject*, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        SecretService* service = secret_service_open_finish(result, &error);
        if (error) return finish(data, failure_of(error));
        if (running->answered) {
            g_object_unref(service);
            return finish(data, StoreOutcome::no_entry());
        }
        running->self->service_ = service;
        start(running);
    }

    static void start(Running* running) {
        if (running->kind != Op::Kind::store) return search(running);
        // The binary value with an explicit length: text would be cut at U+0000. The store replaces only
        // an item of our schema with the same attributes.
        SecretValue* value =
            secret_value_new(running->secret.data(), static_cast<gssize>(running->secret.size()), "text/plain");
        GHashTable* attributes = entry_attributes();
        secret_service_store(running->self->service_, &kSchema, attributes, SECRET_COLLECTION_DEFAULT, kLabel, value,
                             running->cancellable, &stored, running);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
    }

    static GHashTable* entry_attributes() {
        return secret_attributes_build(&kSchema, "service", kVaultService, "account", kVaultAccount, nullptr);
    }

    static SecretService* service_of(GObject* source) { return source ? SECRET_SERVICE(source) : nullptr; }

    static void stored(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        const bool done = secret_service_store_finish(service_of(source), result, &error);
        finish(data, error ? failure_of(error) : done ? StoreOutcome::ok() : StoreOutcome::failure(kNoResult));
    }

    // Every item with the entry's two attributes, locked or not, whatever its schema. The schema name is
    // left out of the search: the store would not match it on an item whose schema it hides.
    static void search(Running* running) {
        GHashTable* attributes = entry_attributes();
        secret_service_search(running->self->service_, nullptr, attributes, SECRET_SEARCH_ALL, running->cancellable, &searched,
                              running);
        g_hash_table_unref(attributes);
    }

    // What a found item is to us, from the properties the store sent with it. A locked item's schema name
    // cannot be trusted (a store started afresh with its keyring locked shows a stand-in), so a locked
    // item not shown as ours may still be. A proxy whose store has gone holds no properties: locked.
    struct Found {
        bool ours;
        bool locked;
    };
    static Found classify(SecretItem* item) {
        Found found{false, true};
        if (GVariant* locked = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(item), "Locked")) {
            if (g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN)) found.locked = g_variant_get_boolean(locked);
            g_variant_unref(locked);
        }
        if (GVariant* attributes = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(item), "Attributes")) {
            const gchar* schema = nullptr;
            if (g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")) &&
                g_variant_lookup(attributes, "xdg:schema", "&s", &schema))
                found.ours = g_strcmp0(schema, kSchema.name) == 0;
            g_variant_unref(attributes);
        }
        return found;
    }

    static void searched(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        GList* items = secret_service_search_finish(service_of(source), result, &error);
        if (error || running->answered) {
            g_list_free_full(items, g_object_unref);
            return finish(data, error ? failure_of(error) : StoreOutcome::no_entry());
        }
        GList* ours = nullptr;     // ours, unlocked first
        GList* unknown = nullptr;  // locked and maybe ours
        GList* to_unlock = nullptr;
        for (GList* at = items; at; at = at->next) {
            auto* item = SECRET_ITEM(at->data);
            const Found found = classify(item);
            if (!found.ours && !found.locked) continue;
            if (!found.ours) unknown = g_list_append(unknown, g_object_ref(item));
            else if (found.locked) ours = g_list_append(ours, g_object_ref(item));
            else ours = g_list_prepend(ours, g_object_ref(item));
            if (found.locked) to_unlock = g_list_append(to_unlock, item);
        }
        // Locked items that are or may be ours: unlocked through the store's prompt, then searched again
        // (a search made afresh reads the schema names the unlocked items now show).
        if (to_unlock && !running->unlock_tried) {
            running->unlock_tried = true;
            secret_service_unlock(running->self->service_, to_unlock, running->cancellable, &unlocked, running);
            g_list_free(to_unlock);
            g_list_free_full(ours, g_object_unref);
            g_list_free_full(unknown, g_object_unref);
            g_list_free_full(items, g_object_unref);
            return;
        }
        g_list_free(to_unlock);
        g_list_free_full(items, g_object_unref);
        if (running->kind == Op::Kind::read) read_found(running, ours, unknown);
        else remove_found(running, ours, unknown);
    }

    // What stays locked is told as the store's failure in the next step, never as no entry.
    static void unlocked(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        secret_service_unlock_finish(service_of(source), result, nullptr, &error);
        if (error) g_error_free(error);
        if (running->answered || !running->self->service_) return finish(data, StoreOutcome::failure(kStoreLeft));
        search(running);
    }

    static StoreOutcome text_of(SecretValue* value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        if (!is_valid_utf8(text)) return StoreOutcome::failure("Data is not UTF-8 encoded");
        return StoreOutcome::ok(std::move(text));
    }

    // Reads our first item (an unlocked one if any); a locked one fails with the store's description.
    static void read_found(Running* running, GList* ours, GList* unknown) {
        g_list_free_full(unknown, g_object_unref);
        if (!ours) return finish(running, unknown ? StoreOutcome::failure(kLockedRead) : StoreOutcome::no_entry());
        auto* item = SECRET_ITEM(g_object_ref(ours->data));
        g_list_free_full(ours, g_object_unref);
        secret_item_load_secret(item, running->cancellable, &loaded, running);
        g_object_unref(item);
    }

    static void loaded(GObject* source, GAsyncResult* result, gpointer data) {
        auto* item = SECRET_ITEM(source);
        GError* error = nullptr;
        secret_item_load_secret_finish(item, result, &error);
        if (error) return finish(data, failure_of(error));
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return finish(data, StoreOutcome::failure(kLockedRead));
        StoreOutcome outcome = text_of(value);
        secret_value_unref(value);
        finish(data, std::move(outcome));
    }

    // Deletes our items one by one; a locked one fails with the store's description. Locked items that
    // may be ours are left alone, and the removal then fails as the store would for a locked item.
    static void remove_found(Running* running, GList* ours, GList* unknown) {
        running->maybe_ours_locked = unknown != nullptr;
        g_list_free_full(unknown, g_object_unref);
        if (!ours && !running->maybe_ours_locked) return finish(running, StoreOutcome::no_entry());
        running->items = ours;
        delete_next(running);
    }

    static void delete_next(Running* running) {
        if (running->answered) return finish(running, StoreOutcome::ok());
        if (!running->items)
            return finish(running, running->maybe_ours_locked ? StoreOutcome::failure(kLockedDelete) : StoreOutcome::ok());
        GList* first = running->items;
        running->items = g_list_remove_link(running->items, first);
        auto* item = SECRET_ITEM(first->data);
        g_list_free_1(first);
        secret_item_delete(item, running->cancellable, &deleted, running);
        g_object_unref(item);
    }

    static void deleted(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (!secret_item_delete_finish(SECRET_ITEM(source), result, &error))
            return finish(data, error ? failure_of(error) : StoreOutcome::failure(kNoResult));
        delete_next(static_cast<Running*>(data));
    }

    // The operation's last callback: answers it unless that was done already.
    static void finish(gpointer data, StoreOutcome outcome) {
        auto* running = static_cast<Running*>(data);
        if (!running->answered) running->self->answer(running, std::move(outcome));
        delete running;
    }

    // Answers the running operation, then starts the next one. Answered before its libsecret call ended,
    // that call is cancelled: its callback then only frees the operation.
    void answer(Running* running, StoreOutcome outcome, bool early = false) {
        // Whatever libsecret says of a call the closing bus cut short, the cause is the bus.
        if (outcome.kind == StoreOutcome::Kind::failure && bus_gone()) outcome.text = kBusGone;
        running->answered = true;
        running_ = nullptr;
        Done done = std::move(running->done);
        if (early) {
            // Cancelling can complete the call at once, and so free `running`.
            GCancellable* cancellable = G_CANCELLABLE(g_object_ref(running->cancellable));
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        done(std::move(outcome));
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        pump();
    }

    // The running operation fails now: its store or its bus is gone. The departed store's proxy (and its
    // session) is dropped: the next call opens a new one, which reaches (and so starts) a new store.
    void abandon(const char* why) {
        g_clear_object(&service_);
        if (running_) answer(running_, StoreOutcome::failure(why), true);
    }

    static void on_store_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<SecretServiceStore*>(data)->store_on_bus_ = true;
    }

    // Also called when the bus connection closes.
    static void on_store_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SecretServiceStore*>(data);
        if (self->bus_gone()) return self->abandon(kBusGone);
        if (!std::exchange(self->store_on_bus_, false)) return;  // not started yet: D-Bus starts it on demand
        self->abandon(kStoreLeft);
    }

    // Emitted in the context of the thread that first took the shared connection, maybe not this one.
    static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        g_main_context_invoke(static_cast<SecretServiceStore*>(data)->context_, &SecretServiceStore::bus_closed, data);
    }

    static gboolean bus_closed(gpointer data) {
        static_cast<SecretServiceStore*>(data)->abandon(kBusGone);
        return G_SOURCE_REMOVE;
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
    GDBusConnection* bus_ = nullptr;  // the shared session connection, once reached
    SecretService* service_ = nullptr;  // opened on the first call, dropped when its store leaves
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
    // Made on the first session command and never destroyed: its thread runs until the process ends.
    static auto* const store = new std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>());
    return *store;
}

}  // namespace brevlo
