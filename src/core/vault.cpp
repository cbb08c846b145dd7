// The session commands over the credential store: size check on the caller's thread, answers from the store.
#include "vault.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "args.h"

namespace brevlo {
namespace {

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_installed;

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    {
        std::lock_guard lock(g_store_mutex);
        if (g_installed) return g_installed;
    }
    return secret_service_store();
}

std::shared_ptr<CredentialStore> install_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    return std::exchange(g_installed, std::move(store));
}

void session_save(CommandPayload payload, ResponderPtr responder) {
    // This runs on the caller's thread: the page's usual {"value":"..."} is read without building an object.
    std::optional<std::string> value;
    if (!payload.is_bytes()) value = sole_text_member(payload.data, "value");
    if (!value) {
        const ArgReader args("session_save", payload);
        auto read = args.text("value");
        if (!read) return responder->reject(read.error);
        value = std::move(read.value);
    }
    if (value->size() > kSessionMaxBytes) return responder->reject("too large");
    credential_store()->store(std::move(*value), [responder](StoreOutcome outcome) {
        if (outcome.kind == StoreOutcome::Kind::failure) return responder->reject(std::move(outcome.text));
        responder->resolve_json("null");
    });
}

void session_load(ResponderPtr responder) {
    credential_store()->read([responder](StoreOutcome outcome) {
        switch (outcome.kind) {
            case StoreOutcome::Kind::ok:
                // Stores hand back checked UTF-8 only, so the JSON writer cannot refuse it.
                return responder->resolve_json(nlohmann::json(std::move(outcome.text)).dump());
            case StoreOutcome::Kind::no_entry: return responder->resolve_json("null");
            case StoreOutcome::Kind::failure: return responder->reject(std::move(outcome.text));
        }
    });
}

void session_clear(ResponderPtr responder) {
    credential_store()->remove([responder](StoreOutcome outcome) {
        if (outcome.kind == StoreOutcome::Kind::failure) return responder->reject(std::move(outcome.text));
        responder->resolve_json("null");
    });
}

}  // namespace brevlo
