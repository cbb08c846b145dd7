// The sign-in session's one entry in the operating system's credential store, and the commands over it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "responder.h"
#include "text_codec.h"

namespace brevlo {

// What one store operation came to. `text` is the secret for a successful read, the description for a
// failure, and empty otherwise.
struct StoreOutcome {
    enum class Kind { ok, no_entry, failure };
    Kind kind = Kind::ok;
    std::string text;

    static StoreOutcome ok(std::string value = {}) { return {Kind::ok, std::move(value)}; }
    static StoreOutcome no_entry() { return {Kind::no_entry, {}}; }
    static StoreOutcome failure(std::string description) { return {Kind::failure, std::move(description)}; }
    bool operator==(const StoreOutcome&) const = default;
};

// The session entry (service "com.brevlo", account "session") of one credential store. Each operation
// answers its callback exactly once, possibly on another thread; operations of one store answer in the
// order they were submitted.
class CredentialStore {
public:
    using Done = std::function<void(StoreOutcome)>;
    virtual ~CredentialStore() = default;
    // Stores `secret` (valid UTF-8) as the entry's secret, replacing any earlier one.
    virtual void store(std::string secret, Done done) = 0;
    // Reads the entry's secret: ok with the text, no_entry, or a failure.
    virtual void read(Done done) = 0;
    // Deletes the entry: ok, no_entry, or a failure.
    virtual void remove(Done done) = 0;
};

inline constexpr const char* kVaultService = "com.brevlo";
inline constexpr const char* kVaultAccount = "session";
// Longest session text `session_save` accepts, in UTF-8 bytes.
inline constexpr std::size_t kSessionMaxBytes = 65536;

// The desktop's Secret Service store (libsecret, on a vault thread of its own made on first use).
std::shared_ptr<CredentialStore> secret_service_store();

// The store the session commands use: the installed one, else the desktop's (made on first use).
std::shared_ptr<CredentialStore> credential_store();
// Test seam: replaces the store the session commands use (nullptr returns to the desktop's) and returns
// the one installed before.
std::shared_ptr<CredentialStore> install_credential_store(std::shared_ptr<CredentialStore> store);

// The session commands. The answer comes from the store's thread, in submission order; argument
// errors and "too large" answer at once on the calling thread.
void session_save(CommandPayload payload, ResponderPtr responder);
void session_load(ResponderPtr responder);
void session_clear(ResponderPtr responder);

}  // namespace brevlo
