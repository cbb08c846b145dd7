// The session entry in the desktop's Secret Service: libsecret's async calls on one vault thread.
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

// The collection an item lives in: its object path up to the last slash.
std::string collection_of(const std::string& item_path) { return item_path.substr(0, item_path.rfind('/')); }
std::string collection_of(SecretItem* item) { return collection_of(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))); }

// Owns the vault thread: a GMainContext pushed as that thread's default and a GMainLoop that never
// ends. Operations are queued and run one at a time, so answers come back in submission order
// (libsecret would otherwise let a later lookup overtake an earlier store). The next operation starts
// from an idle source, never inside the last one's answer: however many calls a failure ends at once,
// the thread's stack stays flat.
//
// A call whose store leaves the bus, or whose bus closes, must not hold the queue. So the vault thread
// watches the store's bus name and its bus connection: when the store leaves or the bus closes, the
// running operation fails at once with a text that says so, its libsecret call is cancelled and the
// queue moves on. No time limit otherwise: a person may take minutes over the prompt.
//
// One entry, whatever the keyrings: the store searches every collection, so a user whose default
// keyring changed could hold our item in several. Only items of our schema count (another program's
// item may carry the entry's two attributes). A save writes into the default collection and then deletes
// our copies elsewhere; before writing it has the store unlock (its prompt) any other keyring that may
// hold a copy of ours, and fails, changing nothing, when one stays locked: no older copy survives a save
// to be read later. A load reads an unlocked copy of ours without asking for anything; only when it finds
// none does it ask the store to unlock a keyring that may hold one, one keyring at a time, the default
// first. A clear deletes every copy, unlocking such keyrings the same way. A keyring the user declined
// to unlock fails the call with the store's text, never "no entry".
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
    // A copy of ours that a search found unlocked.
    struct Copy {
        ItemPtr item;
        std::string collection;
        guint64 modified;
    };
    // One operation's state, the user data of its libsecret callbacks, freed by the last of them. Each
    // step has one libsecret call under way. Answered early (its store or bus went away), that call is
    // cancelled and the operation only waits for its callback.
    struct Running {
        SecretServiceStore* self;
        Op::Kind kind;
        std::string secret;  // a store's
        Done done;
        GCancellable* cancellable = g_cancellable_new();
        bool answered = false;
        // The default collection's object path once read; empty when the store has no default.
        std::optional<std::string> default_collection{};
        std::set<std::string> unlock_asked{};  // collections the store was asked to unlock
        bool written = false;                // a save has written its text
        std::deque<Copy> to_delete{};
        std::set<std::string> deleted{};  // object paths
        ~Running() { g_object_unref(cancellable); }
    };

    // What a search found.
    struct Findings {
        std::vector<Copy> readable;  // ours, unlocked
        std::map<std::string, std::vector<ItemPtr>> locked;  // by collection: locked, ours or maybe ours
    };

    void submit(Op op) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(op));
            // A running operation schedules the next one as it ends, and a scheduled pump is still to
            // come: wake the vault thread only when neither is under way (it spares the caller the wake-up).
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

    // A save needs to know where it writes before it looks at the copies elsewhere.
    static void start(Running* running) {
        if (running->kind == Op::Kind::store) return read_default(running);
        search(running);
    }

    static SecretService* service_of(Running* running) { return running->self->service_; }

    // Reads the default collection's path, then searches (again), or after a save's writing deletes.
    static void read_default(Running* running) {
        g_dbus_proxy_call(G_DBUS_PROXY(service_of(running)), "ReadAlias", g_variant_new("(s)", "default"),
                          G_DBUS_CALL_FLAGS_NONE, -1, running->cancellable, &default_read, running);
    }

    static void default_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        if (error) return finish(data, failure_of(error));
        if (running->answered) {
            g_variant_unref(reply);
            return finish(data, StoreOutcome::no_entry());
        }
        const gchar* path = "/";
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) g_variant_get(reply, "(&o)", &path);
        running->default_collection = g_strcmp0(path, "/") == 0 ? "" : path;  // "/": no such alias
        g_variant_unref(reply);
        if (running->written) return delete_next(running);
        if (running->kind == Op::Kind::store) return find_paths(running);
        search(running);
    }

    // Where the items with the entry's two attributes are, from their paths alone. When all are in the
    // default collection (as after every save but the first), a save needs to know nothing more of them
    // before it writes there; else it looks at each.
    static void find_paths(Running* running) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", kVaultService);
        g_variant_builder_add(&attributes, "{ss}", "account", kVaultAccount);
        g_dbus_proxy_call(G_DBUS_PROXY(service_of(running)), "SearchItems", g_variant_new("(a{ss})", &attributes),
                          G_DBUS_CALL_FLAGS_NONE, -1, running->cancellable, &paths_found, running);
    }

    static void paths_found(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        if (error) return finish(data, failure_of(error));
        bool elsewhere = true;  // unless the answer shows otherwise
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(aoao)"))) {
            elsewhere = false;
            GVariantIter *unlocked = nullptr, *locked = nullptr;
            g_variant_get(reply, "(aoao)", &unlocked, &locked);
            for (GVariantIter* paths : {unlocked, locked}) {
                const gchar* path = nullptr;
                while (g_variant_iter_next(paths, "&o", &path))
                    if (collection_of(path) != *running->default_collection) elsewhere = true;
                g_variant_iter_free(paths);
            }
        }
        g_variant_unref(reply);
        if (running->answered) return finish(data, StoreOutcome::no_entry());
        if (elsewhere) return search(running);
        write(running);
    }

    static GHashTable* entry_attributes() {
        return secret_attributes_build(&kSchema, "service", kVaultService, "account", kVaultAccount, nullptr);
    }

    // Every item with the entry's two attributes, locked or not, in every collection, whatever its schema.
    // The schema name is left out of the search: the store would not match it on an item whose
    // attributes it hides.
    static void search(Running* running) {
        GHashTable* attributes = entry_attributes();
        secret_service_search(service_of(running), nullptr, attributes, SECRET_SEARCH_ALL, running->cancellable,
                              &searched, running);
        g_hash_table_unref(attributes);
    }

    // Whether a found item is ours, from the properties the store sent with it. An item whose attributes
    // are shown tells its schema. A keyring loaded locked from disk shows a stand-in schema and, of each
    // attribute, only a hash (the MD5 of the value, in hexadecimal), which still tells our schema from
    // another. A locked item that shows neither may be ours; so may one whose store has gone, whose proxy
    // holds no properties.
    enum class Owner { ours, maybe_ours, theirs };
    struct Found {
        Owner owner;
        bool locked;
        guint64 modified;
    };
    static Found classify(SecretItem* item) {
        Found found{Owner::maybe_ours, true, 0};
        GDBusProxy* proxy = G_DBUS_PROXY(item);
        if (GVariant* locked = g_dbus_proxy_get_cached_property(proxy, "Locked")) {
            if (g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN)) found.locked = g_variant_get_boolean(locked);
            g_variant_unref(locked);
        }
        if (GVariant* modified = g_dbus_proxy_get_cached_property(proxy, "Modified")) {
            if (g_variant_is_of_type(modified, G_VARIANT_TYPE_UINT64)) found.modified = g_variant_get_uint64(modified);
            g_variant_unref(modified);
        }
        GVariant* attributes = g_dbus_proxy_get_cached_property(proxy, "Attributes");
        if (attributes && g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}"))) {
            const gchar *service = nullptr, *account = nullptr, *schema = nullptr, *hashed_schema = nullptr;
            g_variant_lookup(attributes, "service", "&s", &service);
            g_variant_lookup(attributes, "account", "&s", &account);
            g_variant_lookup(attributes, "xdg:schema", "&s", &schema);
            g_variant_lookup(attributes, "gkr:compat:hashed:xdg:schema", "&s", &hashed_schema);
            if (service && account) {
                found.owner = g_strcmp0(schema, kSchema.name) == 0 ? Owner::ours : Owner::theirs;
            } else if (hashed_schema) {
                gchar* ours = g_compute_checksum_for_string(G_CHECKSUM_MD5, kSchema.name, -1);
                found.owner = g_ascii_strcasecmp(hashed_schema, ours) == 0 ? Owner::ours : Owner::theirs;
                g_free(ours);
            } else if (!found.locked) {
                found.owner = Owner::theirs;  // unlocked, yet not showing its attributes: nothing to read
            }
        }
        if (attributes) g_variant_unref(attributes);
        return found;
    }

    static void searched(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        GList* items = secret_service_search_finish(source ? SECRET_SERVICE(source) : nullptr, result, &error);
        if (error || running->answered) {
            g_list_free_full(items, g_object_unref);
            return finish(data, error ? failure_of(error) : StoreOutcome::no_entry());
        }
        Findings findings;
        for (GList* at = items; at; at = at->next) {
            ItemPtr item(SECRET_ITEM(at->data));  // takes the list's reference
            const Found found = classify(item.get());
            if (found.owner == Owner::theirs) continue;
            if (running->deleted.count(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())))) continue;
            std::string collection = collection_of(item.get());
            if (found.locked) findings.locked[collection].push_back(std::move(item));
            else if (found.owner == Owner::ours) findings.readable.push_back({std::move(item), std::move(collection), found.modified});
        }
        g_list_free(items);
        switch (running->kind) {
            case Op::Kind::read: return read_found(running, findings);
            case Op::Kind::remove: return remove_found(running, findings);
            case Op::Kind::store: return store_found(running, findings);
        }
    }

    // Asks the store to unlock the next keyring (the default first) that holds locked items that are or
    // may be ours, then searches again. A keyring asked for before that is still locked was not unlocked
    // (the prompt was dismissed): the operation fails with `still_locked`.
    static void unlock_next(Running* running, std::map<std::string, std::vector<ItemPtr>>& locked, const char* still_locked) {
        for (const auto& [collection, items] : locked)
            if (running->unlock_asked.count(collection)) return finish(running, StoreOutcome::failure(still_locked));
        auto next = locked.begin();
        if (running->default_collection && locked.count(*running->default_collection))
            next = locked.find(*running->default_collection);
        running->unlock_asked.insert(next->first);
        GList* objects = nullptr;
        for (const ItemPtr& item : next->second) objects = g_list_append(objects, item.get());
        secret_service_unlock(service_of(running), objects, running->cancellable, &unlocked, running);
        g_list_free(objects);
    }

    // What stays locked is told as the store's failure in the next step, never as no entry.
    static void unlocked(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        secret_service_unlock_finish(source ? SECRET_SERVICE(source) : nullptr, result, nullptr, &error);
        if (error) g_error_free(error);
        if (running->answered || !running->self->service_) return finish(data, StoreOutcome::failure(kStoreLeft));
        // A search made afresh reads the schema names the unlocked items now show.
        search(running);
    }

    // The default collection decides between keyrings: read it first where it is not known yet.
    static bool needs_default(Running* running, bool choice) {
        if (running->default_collection || !choice) return false;
        read_default(running);
        return true;
    }

    // A readable copy of ours is answered at once. Should older builds have left several, the one
    // written last wins, the default collection's on a tie.
    static void read_found(Running* running, Findings& findings) {
        if (findings.readable.empty()) {
            if (findings.locked.empty()) return finish(running, StoreOutcome::no_entry());
            if (needs_default(running, findings.locked.size() > 1)) return;
            return unlock_next(running, findings.locked, kLockedRead);
        }
        if (needs_default(running, findings.readable.size() > 1)) return;
        const std::string preferred = running->default_collection.value_or("");
        const Copy* best = &findings.readable.front();
        for (const Copy& copy : findings.readable)
            if (copy.modified != best->modified ? copy.modified > best->modified
                                                : copy.collection == preferred && best->collection != preferred)
                best = &copy;
        secret_item_load_secret(best->item.get(), running->cancellable, &loaded, running);
    }

    static StoreOutcome text_of(SecretValue* value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        if (!is_valid_utf8(text)) return StoreOutcome::failure("Data is not UTF-8 encoded");
        return StoreOutcome::ok(std::move(text));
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

    // Deletes every readable copy, then looks again; keyrings that may hold more are unlocked one by one.
    static void remove_found(Running* running, Findings& findings) {
        if (!findings.readable.empty()) return delete_all(running, findings.readable);
        if (findings.locked.empty()) return finish(running, StoreOutcome::ok());
        if (needs_default(running, findings.locked.size() > 1)) return;
        unlock_next(running, findings.locked, kLockedDelete);
    }

    // Before writing, other keyrings that may hold a copy of ours are unlocked, else nothing is written.
    // The copies found outside the default collection are deleted once the text is in.
    static void store_found(Running* running, Findings& findings) {
        const std::string& target = *running->default_collection;
        findings.locked.erase(target);  // writing there unlocks it (the store's prompt) if it must
        if (!findings.locked.empty()) return unlock_next(running, findings.locked, kLockedDelete);
        running->to_delete.clear();
        for (Copy& copy : findings.readable)
            if (copy.collection != target) running->to_delete.push_back(std::move(copy));
        write(running);
    }

    static void write(Running* running) {
        // The binary value with an explicit length: text would be cut at U+0000. The store replaces only
        // an item of our schema with the same attributes.
        SecretValue* value =
            secret_value_new(running->secret.data(), static_cast<gssize>(running->secret.size()), "text/plain");
        GHashTable* attributes = entry_attributes();
        const std::string& target = *running->default_collection;
        secret_service_store(service_of(running), &kSchema, attributes,
                             target.empty() ? SECRET_COLLECTION_DEFAULT : target.c_str(), kLabel, value,
                             running->cancellable, &stored, running);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
    }

    static void stored(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<Running*>(data);
        GError* error = nullptr;
        const bool done = secret_service_store_finish(source ? SECRET_SERVICE(source) : nullptr, result, &error);
        if (error || !done || running->answered)
            return finish(data, error ? failure_of(error) : StoreOutcome::failure(kNoResult));
        running->written = true;
        // Without a default before, the store made one: where the text went is read afresh.
        if (running->default_collection->empty()) return read_default(running);
        delete_next(running);
    }

    static void delete_all(Running* running, std::vector<Copy>& copies) {
        for (Copy& copy : copies) running->to_delete.push_back(std::move(copy));
        delete_next(running);
    }

    // Deletes the listed copies one by one; then a clear searches again, and a save is done. A save that
    // cannot tell where its text went deletes nothing.
    static void delete_next(Running* running) {
        if (running->answered) return finish(running, StoreOutcome::ok());
        if (running->written) {
            const std::string& target = *running->default_collection;
            if (target.empty()) running->to_delete.clear();
            std::erase_if(running->to_delete, [&](const Copy& copy) { return copy.collection == target; });
        }
        if (running->to_delete.empty())
            return running->written ? finish(running, StoreOutcome::ok()) : search(running);
        ItemPtr item = std::move(running->to_delete.front().item);
        running->to_delete.pop_front();
        running->deleted.insert(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())));
        secret_item_delete(item.get(), running->cancellable, &deleted, running);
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

    // Answers the running operation and schedules the next one. Answered before its libsecret call ended,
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
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (!queue_.empty() && !pump_scheduled_) schedule = pump_scheduled_ = true;
        }
        if (!schedule) return;
        GSource* idle = g_idle_source_new();
        g_source_set_callback(idle, &SecretServiceStore::pump_source, this, nullptr);
        g_source_attach(idle, context_);
        g_source_unref(idle);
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
