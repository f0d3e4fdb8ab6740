/*
 * Checks how key references are parsed, how the caching store remembers contents, absence and
 * failures, and how keys are stored and loaded through a store. The in-memory store underneath
 * counts its calls and can be changed behind the cache, which is how the tests tell a remembered
 * answer from a fresh one. The cache reads time from a manual clock, so its time limit is tested
 * without waiting. Tests of damaged entries work on the plain store, where a replaced entry is
 * seen at once.
 */
#include <gtest/gtest.h>

#include "kyv_base/codec.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

namespace ks = kyv_client::keystore;
using kyv_client::ClientError;
using kyv_client::KeyRef;
using Kind = ClientError::Kind;

TEST(KeyRef, Parsing) {
  // 32 hex digits in mixed case; the parsed reference must hold them in lower case, because the id
  // is part of the entry's name.
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  auto r = KeyRef::parse("keychain:acme/" + upper);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->as_keychain());
  EXPECT_EQ(r->as_keychain()->org, "acme");
  EXPECT_EQ(r->as_keychain()->key_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->to_string(), "keychain:acme/0123456789abcdef0123456789abcdef");

  // In order: 31 digits, 33 digits, no organization, an upper-case organization, no slash, 32
  // characters of which one is a slash, and control characters.
  for (std::string bad : {"keychain:acme/" + upper.substr(1), "keychain:acme/" + upper + "0", "keychain:/" + upper,
                          "keychain:Acme/" + upper, "keychain:acme" + upper, "keychain:acme/" + upper.substr(2) + "/0",
                          std::string("keychain:a\"c\tme/x\x01")}) {
    auto e = KeyRef::parse(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind(), Kind::Config);
  }
  // The message quotes the text with escapes, so a quote, a tab or a control character in the
  // input cannot disturb the output.
  EXPECT_EQ(KeyRef::parse("keychain:a\"c\tme/x\x01").error().message(),
            "configuration error: invalid key reference \"keychain:a\\\"c\\tme/x\\u{1}\"");
  // The prefix is matched by exact case, and text without it is taken as a file path as it stands,
  // even when empty. A mistyped prefix is therefore a file name and not a parse error.
  for (std::string file : {"Keychain:acme/" + upper, std::string("keys/me.key"), std::string()}) {
    auto f = KeyRef::parse(file);
    ASSERT_TRUE(f && f->as_file()) << file;
    EXPECT_EQ(f->to_string(), file);
  }
}

// The order of the members matters: `store` is built from `inner` and `clock`, and members are
// initialised in the order they are declared.
class CachedStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<kyv_testing::MemoryStore> inner = std::make_shared<kyv_testing::MemoryStore>();
  kyv_testing::ManualClock clock;
  ks::CachedStore store{inner, clock.fn()};
};

TEST_F(CachedStoreTest, RemembersContentsAndAbsence) {
  EXPECT_FALSE(store.get("e").value());
  inner->put_raw("e", {1, 2, 3});  // written outside the program: not seen while cached
  EXPECT_FALSE(store.get("e").value());
  // Two reads but one call below: absence is remembered just like contents.
  EXPECT_EQ(inner->gets, 1);
  ASSERT_TRUE(store.set("e", kyv_base::Bytes{4, 5}));
  auto got = store.get("e");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(kyv_base::Bytes((*got)->begin(), (*got)->end()), (kyv_base::Bytes{4, 5}));
  // Deleting leaves a remembered absence, so the next read of this name does not reach the store
  // below and the count stays at 1.
  ASSERT_TRUE(store.delete_("missing"));
  EXPECT_FALSE(store.get("missing").value());
  EXPECT_EQ(inner->gets, 1);
  // A failed write changes nothing.
  inner->fail_next = ClientError::other("writing the keychain: no");
  EXPECT_FALSE(store.set("e", kyv_base::Bytes{9}));
  // The two bytes of the last good write are still there; the failed write replaced neither the
  // store's content nor the cached one.
  EXPECT_EQ(store.get("e").value()->size(), 2u);
}

TEST_F(CachedStoreTest, FailureRememberedForSixtySecondsWithItsKind) {
  inner->fail_next = ClientError::config("the system keychain is unavailable: no bus");
  auto first = store.get("e");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::Config);
  clock.advance(std::chrono::seconds(10));
  auto again = store.get("e");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::Config);
  EXPECT_EQ(again.error().message(), first.error().message());
  // 10 and 49 make 59 seconds, still inside the limit. Reading at 10 seconds did not start the
  // period again, or the retry at 60 would not happen.
  clock.advance(std::chrono::seconds(49));
  EXPECT_FALSE(store.get("e"));
  EXPECT_EQ(inner->gets, 1);
  clock.advance(std::chrono::seconds(1));  // 60 s: asked again
  EXPECT_TRUE(store.get("e"));
  EXPECT_EQ(inner->gets, 2);

  // A write clears a remembered failure.
  inner->fail_next = ClientError::other("reading the keychain: locked");
  EXPECT_FALSE(store.get("f"));
  // Without this the failed read would be repeated for the rest of the minute although the entry
  // now exists.
  ASSERT_TRUE(store.set("f", kyv_base::Bytes{7}));
  EXPECT_EQ((*store.get("f").value())[0], 7);
}

TEST(Keystore, KeysRoundTripThroughTheCache) {
  auto inner = std::make_shared<kyv_testing::MemoryStore>();
  ks::CachedStore store(inner);
  const auto& signing = kyv_testing::suite_keys(2).sender;
  auto stored = ks::store_key(store, "acme", signing);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->key_id, kyv_base::hex_encode(signing.verifying_key().key_id()));
  EXPECT_EQ(stored->key_ref().to_string(), "keychain:acme/" + stored->key_id);
  // Read from the store underneath, so the write is known to have gone through the cache and not
  // just into it.
  const auto raw = inner->raw("acme/" + stored->key_id);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0], 6);

  auto loaded = ks::load_signing(store, stored->key_ref());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->first.as_str(), "acme");
  EXPECT_EQ(loaded->second.verifying_key(), signing.verifying_key());

  const auto& kem = kyv_testing::suite_keys(2).recipient;
  auto kem_id = ks::store_kem(store, "acme", kem);
  ASSERT_TRUE(kem_id);
  // Encryption keys have `kem-` in their entry name, which keeps them apart from the
  // organization's signing keys.
  EXPECT_EQ(inner->raw("acme/kem-" + *kem_id)->size(), 33u);
  auto kem_back = ks::load_kem(store, "acme", *kem_id);
  ASSERT_TRUE(kem_back) << kem_back.error().message();
  EXPECT_EQ(kem_back->public_key(), kem.public_key());

  // `load_kem` takes the id as given and does not fold its case, unlike `KeyRef::parse`, so an
  // upper-case id names an entry that does not exist.
  std::string upper = *kem_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ks::load_kem(store, "acme", upper).error().message(),
            "configuration error: encryption key " + upper + " is not in this computer's keychain");

  // The deletion must reach both layers: the load below would otherwise still succeed from the
  // cache.
  ASSERT_TRUE(ks::delete_(store, stored->key_ref()));
  EXPECT_EQ(ks::load_signing(store, stored->key_ref()).error().message(),
            "configuration error: signing key " + stored->key_id + " is not in this computer's keychain");
  EXPECT_FALSE(inner->raw("acme/" + stored->key_id));
}

TEST(Keystore, UnusableEntries) {
  kyv_testing::MemoryStore store;
  const auto& signing = kyv_testing::suite_keys(0).sender;  // Ed25519: small
  auto stored = ks::store_key(store, "acme", signing);
  ASSERT_TRUE(stored);
  const std::string name = "acme/" + stored->key_id;
  const auto good = *store.raw(name);
  const std::string sig_bad = "the keychain entry is not a valid KYV signing key";
  // Replaces the entry under its own name and loads it by the unchanged reference, so each result
  // depends on the content alone.
  auto with = [&](kyv_base::Bytes content) {
    store.put_raw(name, std::move(content));
    return ks::load_signing(store, stored->key_ref());
  };
  for (std::uint8_t first : {0, 7, 2}) {
    auto c = good;
    c[0] = first;
    EXPECT_EQ(with(c).error().message(), sig_bad) << int(first);
  }
  EXPECT_EQ(with({}).error().message(), sig_bad);
  auto other = good;
  // One flipped bit leaves the length and the first byte as they were. The mismatch shows only
  // when the id is computed from the key and compared with the reference.
  other[5] ^= 1;  // another key: its id differs from the reference
  EXPECT_EQ(with(other).error().message(), sig_bad);

  const auto& kem = kyv_testing::suite_keys(2).recipient;
  auto id = *ks::store_kem(store, "acme", kem);
  const auto kem_good = *store.raw("acme/kem-" + id);
  // One byte less and one more than the 33 of a good entry: longer content is refused too, not
  // cut.
  for (std::size_t len : {32u, 34u}) {
    auto c = kem_good;
    c.resize(len);
    store.put_raw("acme/kem-" + id, c);
    EXPECT_EQ(ks::load_kem(store, "acme", id).error().message(), "the keychain entry is not a valid KYV encryption key");
  }
  EXPECT_EQ(ks::store_kem(store, "A/B", kem).error().message(), "configuration error: invalid organization \"A/B\"");
  EXPECT_EQ(ks::generate_in_keychain(store, "").error().message(), "configuration error: invalid organization \"\"");
  const int sets = store.sets;
  EXPECT_EQ(ks::store_key(store, "../x", signing).error().message(),
            "configuration error: invalid organization \"../x\"");
  // The organization is checked before the write: the store saw no further call.
  EXPECT_EQ(store.sets, sets);
  // A file reference: deleting leaves the file, loading reads it.
  kyv_testing::TempDir dir;
  const auto file = dir.path / "acme.key";
  const auto secret = signing.to_secret_bytes();
  ASSERT_TRUE(kyv_core::keyfile::write(file, kyv_core::keyfile::KeyType::Ed25519Secret,
                                       kyv_format::ident::Identifier::literal("acme"),
                                       signing.verifying_key().key_id(), secret));
  // Deleting by a file reference succeeds without doing anything to the file, which belongs to the
  // person and not to the keychain.
  EXPECT_TRUE(ks::delete_(store, KeyRef::file(file)));
  EXPECT_TRUE(std::filesystem::exists(file));
  auto imported = ks::import_file(store, file);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->key_id, stored->key_id);
  EXPECT_TRUE(std::filesystem::exists(file));
  // A file that cannot be loaded is reported with its path, as a configuration error.
  auto missing = ks::load_signing(store, KeyRef::file(dir.path / "none.key"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("configuration error: loading " + (dir.path / "none.key").string()));
}

}  // namespace
