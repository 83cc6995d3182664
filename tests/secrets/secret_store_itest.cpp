// The chunked secret store against the real gnome-keyring: the layout it
// leaves in the store, the slot switch over leftovers, and a chunk removed
// by hand.
#include "platform/keyring_itest_env.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <gtest/gtest.h>

namespace halvrin::secrets {
namespace {

// Stores, loads and deletes secrets through the secret_* functions, then checks the entries they
// leave by reading them through a backend object of the fixture's own. A value of up to 1000
// UTF-16 units sits whole under its own name. A longer one is cut into pieces under a second
// service, and the plain entry then holds a header naming the slot and the piece count. Some tests
// write or delete entries behind the store's back to set up states that a failed store or a manual
// removal would leave.
const std::string kHeader(kChunkHeaderPrefix);
const std::string kAstral = "\xF0\x9F\x94\x91";  // two UTF-16 units

class SecretStoreKeyringTest : public ::testing::Test {
protected:
    void SetUp() override { HALVRIN_REQUIRE_SECRET_SERVICE(); }
    // Chunks live under a second service name, so both are cleared. GoogleTest runs this even
    // after a failed ASSERT in the test body.
    void TearDown() override {
        testing::clear_service(service_);
        testing::clear_service(chunk_service(service_));
    }

    // What the store holds, read past the secret store.
    std::optional<std::string> raw(const std::string& svc, const std::string& user) {
        auto e = backend_->entry(svc, user);
        if (!e) return std::nullopt;
        auto v = backend_->get_password(*e);
        // Only a missing entry may read as nullopt quietly; another read error fails the test, so
        // it can't pass for an absent entry.
        if (!v) {
            EXPECT_TRUE(v.error().is_no_entry()) << v.error().text;
            return std::nullopt;
        }
        return *v;
    }
    std::optional<std::string> plain(const std::string& name) { return raw(service_, name); }
    std::optional<std::string> chunk(int slot, int index, const std::string& name) {
        return raw(chunk_service(service_), chunk_user(static_cast<std::uint8_t>(slot), static_cast<std::uint32_t>(index), name));
    }
    void put_raw(const std::string& svc, const std::string& user, const std::string& value) {
        auto e = backend_->entry(svc, user);
        ASSERT_TRUE(e);
        ASSERT_TRUE(backend_->set_password(*e, value));
    }
    // Chunks present in a slot, counting from 0 up to the first gap.
    int chunks_in(int slot, const std::string& name) {
        // Indexes run from 0 to 255, as a header names at most 256 chunks. With 0, 1, 3 and 4
        // present the result is 2, so entries beyond a gap need their own check.
        int n = 0;
        while (n < 256 && chunk(slot, n, name)) ++n;
        return n;
    }

    std::shared_ptr<CredentialBackend> backend_ = platform::make_secret_service_backend();
    std::string service_ = testing::unique_service("store");
};

TEST_F(SecretStoreKeyringTest, StoresLoadsAndDeletesPlainAndChunkedValues) {
    struct Case {
        std::string label;
        std::string value;
        int chunks;  // 0: plain
    };
    // The limit counts UTF-16 units, not bytes: 999 letters plus a two-byte character are 1001
    // bytes but 1000 units, and stay plain. With the astral character the total is 1001 units, and
    // the cut falls before the pair, giving 999 and 2.
    const Case cases[] = {
        {"empty", "", 0},
        {"1000 units", std::string(999, 'a') + "\xC3\xA9", 0},
        {"1001 units", std::string(1001, 'b'), 2},
        {"surrogate pair across the boundary", std::string(999, 'c') + kAstral, 2},
        {"256000 units", std::string(256000, 'd'), 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(secret_store(service_, "entry", c.value));
        auto back = secret_load(service_, "entry");
        ASSERT_TRUE(back) << back.error().text;
        // Comparing inside EXPECT_TRUE keeps a 256000-byte value out of the failure output; the
        // sizes are printed instead.
        EXPECT_TRUE(*back == c.value) << back->size() << " bytes back, " << c.value.size() << " stored";
        if (c.chunks == 0) {
            EXPECT_EQ(plain("entry"), c.value);
        } else {
            auto header = plain("entry");
            ASSERT_TRUE(header);
            auto parsed = parse_chunk_header(*header);
            ASSERT_TRUE(parsed) << *header;
            EXPECT_EQ(parsed->count, static_cast<std::uint32_t>(c.chunks));
            EXPECT_EQ(chunks_in(parsed->slot, "entry"), c.chunks);
            EXPECT_EQ(chunks_in(1 - parsed->slot, "entry"), 0);
        }
        if (c.label == "surrogate pair across the boundary") {
            auto header = parse_chunk_header(*plain("entry"));
            EXPECT_EQ(chunk(header->slot, 0, "entry"), std::string(999, 'c'));
            EXPECT_EQ(chunk(header->slot, 1, "entry"), kAstral);
        }
        // Every case reuses the same name, so this also gives the next one an empty start.
        ASSERT_TRUE(secret_delete(service_, "entry"));
        auto gone = secret_load(service_, "entry");
        ASSERT_FALSE(gone);
        EXPECT_TRUE(gone.error().is_no_entry());
        EXPECT_FALSE(plain("entry"));
        EXPECT_EQ(chunks_in(0, "entry") + chunks_in(1, "entry"), 0);
    }
}

TEST_F(SecretStoreKeyringTest, TooLongValueLeavesTheStoreUntouched) {
    ASSERT_TRUE(secret_store(service_, "entry", "kept"));
    // One unit more than 256 chunks of 1000 can hold.
    auto r = secret_store(service_, "entry", std::string(256001, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Attribute 'secret' is longer than platform limit of 256000 chars");
    EXPECT_EQ(plain("entry"), "kept");
    EXPECT_EQ(chunks_in(0, "entry") + chunks_in(1, "entry"), 0);
}

TEST_F(SecretStoreKeyringTest, SlotSwitchOverLeftoversOfAFailedStore) {
    // The header names slot 0 (two chunks); slot 1 holds five stale chunks of
    // a store that failed before writing its header.
    put_raw(service_, "e", kHeader + "0:2");
    put_raw(chunk_service(service_), chunk_user(0, 0, "e"), std::string(1000, 'o'));
    put_raw(chunk_service(service_), chunk_user(0, 1, "e"), "o");
    for (int i = 0; i < 5; ++i) put_raw(chunk_service(service_), chunk_user(1, static_cast<std::uint32_t>(i), "e"), "stale");
    // The load follows the header to slot 0 and joins 1000 + 1 units, so the stale chunks in slot
    // 1 don't matter.
    ASSERT_EQ(*secret_load(service_, "e"), std::string(1001, 'o'));

    const std::string fresh = std::string(2000, 'n') + "tail";  // 3 pieces
    // The header names slot 0, so the 2004 units go to slot 1 as 1000, 1000 and 4. They overwrite
    // stale chunks 0 to 2; 3 and 4 have to be removed separately.
    ASSERT_TRUE(secret_store(service_, "e", fresh));
    EXPECT_EQ(plain("e"), kHeader + "1:3");
    EXPECT_EQ(chunks_in(1, "e"), 3);
    // chunks_in stops at the first gap and would miss a surviving chunk 4, so both indexes are
    // read directly.
    EXPECT_FALSE(chunk(1, 3, "e"));
    EXPECT_FALSE(chunk(1, 4, "e"));
    EXPECT_EQ(chunks_in(0, "e"), 0);
    EXPECT_EQ(*secret_load(service_, "e"), fresh);

    // A later long store switches back to slot 0 and clears slot 1.
    ASSERT_TRUE(secret_store(service_, "e", std::string(1500, 'm')));
    EXPECT_EQ(plain("e"), kHeader + "0:2");
    EXPECT_EQ(chunks_in(1, "e"), 0);
}

TEST_F(SecretStoreKeyringTest, ChunkRemovedByHand) {
    ASSERT_TRUE(secret_store(service_, "e", std::string(4500, 'z')));  // 5 pieces in slot 0
    auto gap = backend_->entry(chunk_service(service_), chunk_user(0, 2, "e"));
    ASSERT_TRUE(gap);
    // The header still promises five chunks, so the load must report a missing entry rather than
    // return a shortened value.
    ASSERT_TRUE(backend_->delete_credential(*gap));

    auto r = secret_load(service_, "e");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_entry());
    EXPECT_EQ(mail_keyring_get("halvrin-itest-never-stored-" + service_).error(),
              "No matching entry found in secure storage");

    // Delete removes the header and then walks the chunks up from 0 until one is missing: 0 and 1
    // go, and the gap at 2 ends the walk.
    ASSERT_TRUE(secret_delete(service_, "e"));
    EXPECT_FALSE(plain("e"));
    EXPECT_FALSE(chunk(0, 0, "e"));
    EXPECT_FALSE(chunk(0, 1, "e"));
    EXPECT_TRUE(chunk(0, 3, "e"));  // above the gap: left for the next store
    EXPECT_TRUE(chunk(0, 4, "e"));

    // The next store of the same name still gives back exactly its value.
    ASSERT_TRUE(secret_store(service_, "e", std::string(2500, 'y')));
    // The new header counts three chunks, so a load reads indexes 0 to 2 and no old 'z' chunk can
    // get into the value.
    EXPECT_EQ(*secret_load(service_, "e"), std::string(2500, 'y'));
}

}  // namespace
}  // namespace halvrin::secrets
