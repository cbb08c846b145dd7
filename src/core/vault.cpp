// The session commands over the credential store: size check on the caller's thread, answers from the store.
#include "vault.h"

#include <mutex>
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
    const ArgReader args("session_save", payload);
    auto value = args.text("value");
    if (!value) return responder->reject(value.error);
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

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) { ++i; continue; }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
        else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
        else if (b0 == 0xED) { len = 3; hi = 0x9F; }  // no surrogates
        else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
        else if (b0 == 0xF0) { len = 4; lo = 0x90; }
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
        else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        if (n - i < len) return false;
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace brevlo
