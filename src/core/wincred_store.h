// The session entry in Windows Credential Manager, over an interface shaped like the Cred* calls so that
// its rules are built and tested on any platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vault.h"

namespace brevlo {

// Mirrors CREDENTIALW's fields (strings are UTF-16, zero-terminated; the blob is raw bytes).
struct CredAttribute {
    const char16_t* keyword = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t value_size = 0;
    const std::uint8_t* value = nullptr;
};

struct Credential {
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    const char16_t* target_name = nullptr;
    const char16_t* comment = nullptr;
    std::uint64_t last_written = 0;
    std::uint32_t credential_blob_size = 0;
    const std::uint8_t* credential_blob = nullptr;
    std::uint32_t persist = 0;
    std::uint32_t attribute_count = 0;
    const CredAttribute* attributes = nullptr;
    const char16_t* target_alias = nullptr;
    const char16_t* user_name = nullptr;
};

// CredWriteW, CredReadW, CredDeleteW and CredFree; a call that returns false leaves its error for
// last_error() (GetLastError).
class CredApi {
public:
    virtual ~CredApi() = default;
    virtual bool write(const Credential& credential, std::uint32_t flags) = 0;
    // On success *out points at a credential the API allocated; it is handed back through free().
    virtual bool read(const char16_t* target_name, std::uint32_t type, std::uint32_t flags, Credential** out) = 0;
    virtual bool remove(const char16_t* target_name, std::uint32_t type, std::uint32_t flags) = 0;
    virtual void free(void* buffer) = 0;
    virtual std::uint32_t last_error() = 0;
};

inline constexpr std::uint32_t kCredTypeGeneric = 1;
inline constexpr std::uint32_t kCredPersistEnterprise = 3;
inline constexpr std::uint32_t kCredMaxBlobBytes = 2560;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidFlags = 1004;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr std::uint32_t kErrorBadUsername = 2202;

inline constexpr const char16_t* kWinCredTarget = u"session.com.brevlo";
inline constexpr const char16_t* kWinCredUser = u"session";
inline constexpr const char16_t* kWinCredComment = u"brevlo-vault 1.0.0";

// The store's description of a system error number.
std::string wincred_error_text(std::uint32_t code);

// A store that answers each operation at once, on the calling thread.
std::shared_ptr<CredentialStore> wincred_store(std::shared_ptr<CredApi> api);

}  // namespace brevlo
