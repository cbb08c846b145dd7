// Credential Manager rules of the session entry, against a fake of the Cred* calls.
#include "wincred_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "vault_test_support.h"

namespace brevlo {

// gtest finds this overload by argument lookup and uses it to print a StoreOutcome in failure
// messages as kind(text). The name is picked by the kind's integer value, so the names read right
// only while StoreOutcome's kinds keep this order.
void PrintTo(const StoreOutcome& o, std::ostream* os) {
    static const char* kinds[] = {"ok", "no_entry", "failure"};
    *os << kinds[static_cast<int>(o.kind)] << "(" << o.text << ")";
}

namespace {

// Keeps one credential per target, like the system store, and counts what the store does with it.
class FakeCredApi : public CredApi {
public:
    // Snapshot of one write. It holds the Credential's fields, and the separate flags argument as
    // write_flags. A null comment or user name is stored as an empty string, and the alias and
    // attribute pointers are kept only as whether they were set.
    struct Record {
        std::uint32_t flags, type, persist, attribute_count, write_flags;
        std::u16string target_name, comment, user_name;
        bool has_alias, has_attributes;
        std::vector<std::uint8_t> blob;
    };
    // Keyed by target name, so a second write to the same target replaces the first rather than
    // adding a record.
    std::map<std::u16string, Record> records;
    // When one is set, the matching call fails with that code before looking at records, and
    // last_error then reports it.
    std::optional<std::uint32_t> write_error, read_error, remove_error;
    // remove has no counter; free_calls counts every free call, matched or not.
    int write_calls = 0, read_calls = 0, free_calls = 0;
    // The code of the most recent failure. A successful call never clears it.
    std::uint32_t error = 0;

    bool write(const Credential& c, std::uint32_t flags) override {
        ++write_calls;
        if (write_error) return fail(*write_error);
        // The blob bytes are copied out of the caller's buffer, so the store may reuse or release
        // that buffer once write returns.
        Record r{c.flags, c.type, c.persist, c.attribute_count, flags,
                 c.target_name, c.comment ? c.comment : u"", c.user_name ? c.user_name : u"",
                 c.target_alias != nullptr, c.attributes != nullptr,
                 std::vector<std::uint8_t>(c.credential_blob, c.credential_blob + c.credential_blob_size)};
        records[r.target_name] = std::move(r);
        return true;
    }
    bool read(const char16_t* target, std::uint32_t type, std::uint32_t, Credential** out) override {
        ++read_calls;
        if (read_error) return fail(*read_error);
        auto it = records.find(target);
        // A record of another type counts as absent, giving the same not-found failure as a
        // missing target.
        if (it == records.end() || it->second.type != type) return fail(kErrorNotFound);
        // Each successful read hands out a Credential that points into its own copy of the record.
        // That copy stays alive in allocations until free is given the same pointer, so
        // outstanding() counts reads the store never freed.
        auto owned = std::make_unique<Owned>();
        owned->record = it->second;
        // Only type, target name and blob are filled; the rest of the Credential keeps its
        // value-initialized state.
        owned->credential.type = owned->record.type;
        owned->credential.target_name = owned->record.target_name.c_str();
        owned->credential.credential_blob_size = static_cast<std::uint32_t>(owned->record.blob.size());
        owned->credential.credential_blob = owned->record.blob.data();
        *out = &owned->credential;
        allocations.push_back(std::move(owned));
        return true;
    }
    bool remove(const char16_t* target, std::uint32_t type, std::uint32_t) override {
        if (remove_error) return fail(*remove_error);
        auto it = records.find(target);
        if (it == records.end() || it->second.type != type) return fail(kErrorNotFound);
        records.erase(it);
        return true;
    }
    // Drops only the allocation whose credential address equals buffer; an unknown pointer removes
    // nothing but still counts as a call.
    void free(void* buffer) override {
        ++free_calls;
        std::erase_if(allocations, [buffer](const auto& a) { return &a->credential == buffer; });
    }
    std::uint32_t last_error() override { return error; }

    std::size_t outstanding() const { return allocations.size(); }
    // Puts raw bytes in place of the session's secret.
    void set_blob(std::vector<std::uint8_t> blob) {
        // operator[] creates the record when it is absent. Type and target are set explicitly so
        // that read finds it, while other fields of an existing record keep their values.
        Record& r = records[kWinCredTarget];
        r.type = kCredTypeGeneric;
        r.target_name = kWinCredTarget;
        r.blob = std::move(blob);
    }

private:
    // Held through unique_ptr so the Credential's pointers into record stay valid when the
    // allocations vector grows.
    struct Owned {
        Record record;
        Credential credential;
    };
    bool fail(std::uint32_t code) {
        error = code;
        return false;
    }
    std::vector<std::unique_ptr<Owned>> allocations;
};

// Relies on the store answering before store() returns; otherwise out stays empty and value()
// throws bad_optional_access.
StoreOutcome run_store(CredentialStore& s, std::string text) {
    std::optional<StoreOutcome> out;
    s.store(std::move(text), [&](StoreOutcome o) { out = std::move(o); });
    return out.value();
}
StoreOutcome run_read(CredentialStore& s) {
    std::optional<StoreOutcome> out;
    s.read([&](StoreOutcome o) { out = std::move(o); });
    return out.value();
}
StoreOutcome run_remove(CredentialStore& s) {
    std::optional<StoreOutcome> out;
    s.remove([&](StoreOutcome o) { out = std::move(o); });
    return out.value();
}


// 2560 is the byte size of 1280 UTF-16 code units, the limit the tests below probe.
const char* const kTooLong = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

class WinCred : public ::testing::Test {
protected:
    // Each test gets a fresh fake with no records, and a store built on it.
    std::shared_ptr<FakeCredApi> api = std::make_shared<FakeCredApi>();
    std::shared_ptr<CredentialStore> store = wincred_store(api);
};

TEST_F(WinCred, WritesTheGenericCredentialWithAUtf16LeSecret) {
    // Seven UTF-8 bytes. 'a' and 'é' take one UTF-16 unit each and the emoji takes two, so the
    // blob is 4 units or 8 bytes.
    ASSERT_EQ(run_store(*store, "a\xC3\xA9\xF0\x9F\x98\x80"), StoreOutcome::ok());  // "aé😀"
    ASSERT_EQ(api->records.size(), 1u);
    const auto& r = api->records.begin()->second;
    EXPECT_EQ(r.type, 1u);
    EXPECT_EQ(r.target_name, u"session.com.brevlo");
    EXPECT_EQ(r.user_name, u"session");
    EXPECT_EQ(r.comment, u"brevlo-vault 1.0.0");
    EXPECT_EQ(r.persist, 3u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.write_flags, 0u);
    EXPECT_FALSE(r.has_alias);
    EXPECT_EQ(r.attribute_count, 0u);
    EXPECT_FALSE(r.has_attributes);
    // Each code unit is stored low byte first, with no terminator and no byte-order mark.
    EXPECT_EQ(r.blob, (std::vector<std::uint8_t>{0x61, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));

    EXPECT_EQ(run_read(*store), StoreOutcome::ok("a\xC3\xA9\xF0\x9F\x98\x80"));
    // A successful read frees the handed-out buffer exactly once.
    EXPECT_EQ(api->free_calls, 1);
    EXPECT_EQ(api->outstanding(), 0u);

    // Storing again replaces the one credential; an empty text is an empty blob.
    ASSERT_EQ(run_store(*store, std::string("x\0y", 3)), StoreOutcome::ok());
    // This overwrites the NUL-containing secret; an empty text still leaves a record, just with an
    // empty blob.
    ASSERT_EQ(run_store(*store, ""), StoreOutcome::ok());
    EXPECT_EQ(api->records.size(), 1u);
    EXPECT_TRUE(api->records.begin()->second.blob.empty());
    EXPECT_EQ(run_read(*store), StoreOutcome::ok(""));
    // The second read brings the total frees to two, one per successful read.
    EXPECT_EQ(api->free_calls, 2);
}

TEST_F(WinCred, LimitIs1280CodeUnitsCheckedBeforeAnyWrite) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two code units
    ASSERT_EQ(run_store(*store, "before"), StoreOutcome::ok());
    // The write count before the refusals, so the check at 155 can show no write was attempted.
    const int writes = api->write_calls;
    // 1281 ASCII characters make 1281 units, one over the limit.
    EXPECT_EQ(run_store(*store, std::string(1281, 'a')), StoreOutcome::failure(kTooLong));
    // 1279 + 2 = 1281 units, refused although only 1283 UTF-8 bytes.
    EXPECT_EQ(run_store(*store, std::string(1279, 'a') + emoji), StoreOutcome::failure(kTooLong));
    EXPECT_EQ(api->write_calls, writes);
    // The refused stores left the earlier secret in place.
    EXPECT_EQ(run_read(*store), StoreOutcome::ok("before"));

    // 1278 + 2 = 1280 units, exactly at the limit, so accepted; its blob is 2560 bytes.
    EXPECT_EQ(run_store(*store, std::string(1278, 'a') + emoji), StoreOutcome::ok());
    EXPECT_EQ(api->records.begin()->second.blob.size(), 2560u);
    // 1280 three-byte characters are 3840 UTF-8 bytes but only 1280 units, so this passes: the
    // limit counts UTF-16 units, not UTF-8 bytes.
    std::string three_byte;  // 1,280 units, 3,840 UTF-8 bytes
    for (int i = 0; i < 1280; ++i) three_byte += "\xE2\x82\xAC";
    EXPECT_EQ(run_store(*store, three_byte), StoreOutcome::ok());
    EXPECT_EQ(run_read(*store), StoreOutcome::ok(three_byte));
}

TEST_F(WinCred, SystemErrorsMapToTheirTexts) {
    struct Case {
        std::uint32_t code;
        std::string text;
    };
    // Codes with a name print it and the rest print the number; 1312 alone gets the "Couldn't
    // access" wording.
    const Case cases[] = {
        {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {5, "Platform secure storage failure: Windows error code 5"},
        {1783, "Platform secure storage failure: Windows error code 1783"},
    };
    // This secret must still read back at 195 after every failing call below.
    ASSERT_EQ(run_store(*store, "kept"), StoreOutcome::ok());
    for (const auto& c : cases) {
        // Store, read and remove all fail with the same code in each round.
        api->write_error = api->read_error = api->remove_error = c.code;
        EXPECT_EQ(run_store(*store, "new"), StoreOutcome::failure(c.text)) << c.code;
        EXPECT_EQ(run_read(*store), StoreOutcome::failure(c.text)) << c.code;
        EXPECT_EQ(run_remove(*store), StoreOutcome::failure(c.text)) << c.code;
    }
    // A failed read never allocates, so the store must not call free for it.
    EXPECT_EQ(api->free_calls, 0);  // nothing to free after a failed read

    // Not found is no entry for read and delete, an ordinary error number for a write.
    api->write_error = api->read_error = api->remove_error = kErrorNotFound;
    // Not found on read or remove becomes no_entry, not a failure.
    EXPECT_EQ(run_read(*store), StoreOutcome::no_entry());
    EXPECT_EQ(run_remove(*store), StoreOutcome::no_entry());
    // 1168 is the printed value of kErrorNotFound, which has no name in the message table.
    EXPECT_EQ(run_store(*store, "x"), StoreOutcome::failure("Platform secure storage failure: Windows error code 1168"));

    api->write_error = api->read_error = api->remove_error = std::nullopt;
    EXPECT_EQ(run_read(*store), StoreOutcome::ok("kept"));
    EXPECT_EQ(run_remove(*store), StoreOutcome::ok());
    // The first remove erased the record, so the second one finds nothing.
    EXPECT_EQ(run_remove(*store), StoreOutcome::no_entry());
    EXPECT_EQ(run_read(*store), StoreOutcome::no_entry());
}

TEST_F(WinCred, BadUtf16IsRefusedAndStillFreed) {
    const std::vector<std::vector<std::uint8_t>> blobs = {
        {0x61, 0x00, 0x62},              // odd byte count
        {0x61, 0x00, 0x3D, 0xD8},        // high surrogate at the end
        {0x00, 0xDE, 0x61, 0x00},        // low surrogate alone
        {0x3D, 0xD8, 0x61, 0x00},        // high surrogate followed by no low one
        {0x3D, 0xD8, 0x3D, 0xD8},        // two high surrogates
    };
    // Every refused read must still free its buffer, so the count rises by one each round.
    int frees = 0;
    for (const auto& blob : blobs) {
        api->set_blob(blob);
        EXPECT_EQ(run_read(*store), StoreOutcome::failure("Data is not UTF-8 encoded"));
        EXPECT_EQ(api->free_calls, ++frees);
    }
    EXPECT_EQ(api->outstanding(), 0u);
    api->set_blob({0x00, 0x00, 0xFF, 0xFF});  // U+0000 and U+FFFF are text
    // The expected string is built with explicit length 4 so the leading NUL is part of it.
    EXPECT_EQ(run_read(*store), StoreOutcome::ok(std::string("\0\xEF\xBF\xBF", 4)));
}

TEST_F(WinCred, SessionSaveThroughTheTableKeepsTheEarlierSessionWhenTooLong) {
    testing::ScopedStore scoped(store);
    // A successful session_save answers JSON null.
    EXPECT_EQ(testing::call("session_save", R"({"value":"before"})"), testing::json_answer("null"));
    // The oversize value is rejected with the store's own text, and the load below shows the
    // earlier session stayed.
    EXPECT_EQ(testing::call("session_save", R"({"value":")" + std::string(1281, 'a') + "\"}"),
              testing::rejection(kTooLong));
    EXPECT_EQ(testing::call("session_load"), testing::json_answer(R"("before")"));
}

}  // namespace
}  // namespace brevlo
