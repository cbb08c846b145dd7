// Credential Manager's rules for the session entry: UTF-16LE secret, 2,560-byte limit, error texts.
#include "wincred_store.h"

#include <utility>
#include <vector>

#include "text_codec.h"

namespace brevlo {
namespace {

// This is the failure text that read returns when the stored blob is not well-formed UTF-16LE.
constexpr const char* kBadData = "Data is not UTF-8 encoded";

// Valid UTF-8 (the only kind a session text can be) to UTF-16 code units.
std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t len;
        // The input is taken as valid UTF-8: the lead byte's high bits pick the length and its
        // payload bits, and each continuation byte adds six more bits; "é" (C3 A9) gives (3 << 6)
        // | 0x29 = 0xE9.
        if (b0 < 0x80) { cp = b0; len = 1; }
        else if (b0 < 0xE0) { cp = b0 & 0x1F; len = 2; }
        else if (b0 < 0xF0) { cp = b0 & 0x0F; len = 3; }
        else { cp = b0 & 0x07; len = 4; }
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
        // gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// A UTF-16LE blob to UTF-8; false on an odd byte count or an unpaired surrogate.
bool from_utf16le(const std::uint8_t* blob, std::uint32_t size, std::string& out) {
    if (size % 2 != 0) return false;
    const std::uint32_t units = size / 2;
    // Units are little-endian, so bytes E9 00 make 0x00E9.
    auto unit = [blob](std::uint32_t i) { return static_cast<std::uint32_t>(blob[2 * i] | (blob[2 * i + 1] << 8)); };
    for (std::uint32_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        // A high surrogate must be followed by a low one, and a lone low surrogate fails, so every
        // accepted blob converts to well-formed UTF-8.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return false;
            const std::uint32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

class WinCredStore final : public CredentialStore {
public:
    explicit WinCredStore(std::shared_ptr<CredApi> api) : api_(std::move(api)) {}

    void store(std::string secret, Done done) override {
        const std::u16string units = to_utf16(secret);
        // The limit counts UTF-16 bytes at two per unit, so a secret within kSessionMaxBytes as
        // UTF-8 can still be refused here, before any call to the API.
        if (units.size() * 2 > kCredMaxBlobBytes)
            return done(StoreOutcome::failure(
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
        std::vector<std::uint8_t> blob;
        blob.reserve(units.size() * 2);
        // Each unit is written low byte first, the same order in which from_utf16le reads it back.
        for (char16_t u : units) {
            blob.push_back(static_cast<std::uint8_t>(u & 0xFF));
            blob.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        Credential credential;
        credential.type = kCredTypeGeneric;
        credential.target_name = kWinCredTarget;
        credential.comment = kWinCredComment;
        credential.credential_blob_size = static_cast<std::uint32_t>(blob.size());
        // An empty secret is written as a zero-size blob with a null pointer.
        credential.credential_blob = blob.empty() ? nullptr : blob.data();
        credential.persist = kCredPersistEnterprise;
        credential.user_name = kWinCredUser;
        // A failed write maps last_error through wincred_error_text; on every path done is called
        // exactly once, on the calling thread.
        if (!api_->write(credential, 0)) return done(StoreOutcome::failure(wincred_error_text(api_->last_error())));
        done(StoreOutcome::ok());
    }

    void read(Done done) override {
        Credential* credential = nullptr;
        // A missing entry (kErrorNotFound) is its own outcome rather than a failure; any other
        // code becomes text.
        if (!api_->read(kWinCredTarget, kCredTypeGeneric, 0, &credential)) {
            const std::uint32_t code = api_->last_error();
            if (code == kErrorNotFound) return done(StoreOutcome::no_entry());
            return done(StoreOutcome::failure(wincred_error_text(code)));
        }
        std::string text;
        const bool ok = from_utf16le(credential->credential_blob, credential->credential_blob_size, text);
        // The credential is freed after its blob is converted and before done runs, so the outcome
        // holds its own copy of the text.
        api_->free(credential);
        if (!ok) return done(StoreOutcome::failure(kBadData));
        done(StoreOutcome::ok(std::move(text)));
    }

    void remove(Done done) override {
        if (!api_->remove(kWinCredTarget, kCredTypeGeneric, 0)) {
            const std::uint32_t code = api_->last_error();
            if (code == kErrorNotFound) return done(StoreOutcome::no_entry());
            return done(StoreOutcome::failure(wincred_error_text(code)));
        }
        done(StoreOutcome::ok());
    }

private:
    std::shared_ptr<CredApi> api_;
};

}  // namespace

std::string wincred_error_text(std::uint32_t code) {
    // Four known codes get fixed texts, and any other code is shown as its decimal number; read
    // and remove turn kErrorNotFound into no_entry before calling this.
    switch (code) {
        case kErrorNoSuchLogonSession:
            return "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
        case kErrorBadUsername: return "Platform secure storage failure: Windows ERROR_BAD_USERNAME";
        case kErrorInvalidFlags: return "Platform secure storage failure: Windows ERROR_INVALID_FLAGS";
        case kErrorInvalidParameter: return "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
        default: return "Platform secure storage failure: Windows error code " + std::to_string(code);
    }
}

// Each call makes a separate store around the given API wrapper, and nothing is cached here.
std::shared_ptr<CredentialStore> wincred_store(std::shared_ptr<CredApi> api) {
    return std::make_shared<WinCredStore>(std::move(api));
}

}  // namespace brevlo
