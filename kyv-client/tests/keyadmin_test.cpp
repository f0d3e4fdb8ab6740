/*
 * Runs the client's operations on an organization's keys and checks three places afterwards: the
 * in-memory key store, the files on disk and the requests that reached the registry double. Each
 * fixture test takes a client, performs an operation, then reads the registry back through a
 * second client call, so a status is judged by what was published and not by what the operation
 * returned. Refusals are checked together with their side effects, since a refused operation must
 * leave the places it would have written as they were. Tests that replace `admin_` with their own
 * key list save a session again before they take a client.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "admin_fixture.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_client/keyadmin.hpp"
#include "kyv_client/registry.hpp"
#include "kyv_client/temp.hpp"
#include "kyv_client/work.hpp"
#include "kyv_core/keyfile.hpp"

namespace {

using kyv_client::ClientError;
using kyv_client_test::AdminCalls;
using kyv_core::keyfile::KeyType;
using kyv_format::ident::Identifier;
using kyv_testing::PublishedKey;
using Kind = ClientError::Kind;
using kyv_client::keyadmin::KeyStatus;
namespace keyfile = kyv_core::keyfile;

// Built on first use and then shared, so the secret file, the public file and the expected key id
// in a test belong to the same key.
const kyv_crypto::keys::SigningKey& max_key() {
  static const auto k = kyv_testing::make_signing_key(5, 0x61);
  return k;
}

// A failed write is recorded as a test failure but the path still comes back, so the call can
// initialise a const variable. The owner and id are stored as given, which lets a test write a
// file that names another organization.
std::filesystem::path write_key(const std::filesystem::path& path, KeyType type, std::string_view owner,
                                const kyv_crypto::keys::KeyId& id, kyv_base::ByteView bytes) {
  EXPECT_TRUE(keyfile::write(path, type, Identifier::literal(owner), id, bytes));
  return path;
}

// The mask drops the file type bits that stat returns with the permissions: a regular file's
// 0100600 becomes 0600, which is what the tests compare with.
mode_t key_file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Adds the registry's side of the picture to the calls fixture: how many keys were sent, and what
// the registry lists now.
class OrgKeys : public AdminCalls {
 protected:
  // Counts over the whole life of the fixture, so a later check includes the earlier requests.
  // Each comparison adds 0 or 1; the reads made by `record` are not PUTs and leave the count
  // alone.
  std::size_t puts() const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.method == "PUT" && r.path.ends_with("/keys");
    return n;
  }
  // Asks the registry again at each call. On failure the test is marked failed and an empty record
  // comes back, so callers find no key instead of reading an error as a value.
  kyv_protocol::registry::OrgRecord record() {
    auto r = client().org_record("acme");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : kyv_protocol::registry::OrgRecord{};
  }
  // Nothing is returned for a key the registry does not list, so comparing the result with a
  // status text fails for a missing key as well as for a wrong status.
  std::optional<std::string> status_of(const kyv_crypto::keys::KeyId& id) {
    for (const auto& k : record().keys)
      if (k.key_id == id) return std::string(kyv_base::json::enum_name(k.status));
    return std::nullopt;
  }
};

TEST_F(OrgKeys, ImportTakesOnlyTheOrganisationsOwnKey) {
  const auto id = max_key().verifying_key().key_id();
  const auto secret = max_key().to_secret_bytes();
  // The two files hold the same key and the same secret and differ in the owner alone, so the
  // refusal below can come from nothing else.
  const auto ours = write_key(dir.path / "ours.key", KeyType::MaxSigningSecret, "acme", id, secret);
  const auto theirs = write_key(dir.path / "theirs.key", KeyType::MaxSigningSecret, "other", id, secret);

  auto c = client();
  auto refused = c.import_signing_key(theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("configuration error: {} belongs to other, not acme", theirs.string()));
  // The owner is checked before the store is written: the refused key left no entry.
  EXPECT_EQ(store->size(), 0u);

  auto got = c.import_signing_key(ours);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->key_id, kyv_base::hex_encode(id));
  // The reference is the store's entry name with `keychain:` in front, so the raw lookup below
  // uses the same text without that prefix.
  EXPECT_EQ(got->key_ref, "keychain:acme/" + got->key_id);
  EXPECT_TRUE(store->raw("acme/" + got->key_id));
  // Import copies the key; the file it came from stays where it was.
  EXPECT_TRUE(std::filesystem::exists(ours));
  // Goes back through the returned reference, which shows that it can be parsed and leads to a
  // usable key with the same id.
  auto checked = kyv_client::keyadmin::check_signing_key(*store, *kyv_client::KeyRef::parse(got->key_ref));
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, got->key_id);
}

TEST_F(OrgKeys, ExportWritesAPrivateSecretAndAReadablePublicFile) {
  auto c = client();
  // One mask is too strict and one too loose for the modes wanted: under 0077 a file created as
  // 0644 would end as 0600, and under 0002 one created as 0666 would end as 0664. The exact modes
  // below must hold under both.
  for (mode_t mask : {mode_t(0077), mode_t(0002)}) {
    // The mask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early.
    const mode_t old = ::umask(mask);
    auto e = c.export_encryption_key(dir.path);
    ::umask(old);
    ASSERT_TRUE(e) << e.error().message();
    // The names carry the first eight hex digits of the key id, which ties the two halves of a
    // pair together.
    EXPECT_EQ(e->secret_file, dir.path / fmt::format("acme-{}.kem.key", e->key_id.substr(0, 8)));
    EXPECT_EQ(e->public_file, dir.path / fmt::format("acme-{}.kem.pub", e->key_id.substr(0, 8)));
    EXPECT_EQ(key_file_mode(e->secret_file), 0600u);
    EXPECT_EQ(key_file_mode(e->public_file), 0644u);
    auto pub = keyfile::load_kem_public(e->public_file);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->first.str(), "acme");
    // The id is computed from the key that was read back, so the file's content is checked against
    // the reported id and not just its name.
    EXPECT_EQ(kyv_base::hex_encode(pub->second.key_id()), e->key_id);
  }
  EXPECT_TRUE(requests().empty());  // nothing is sent
  // The target folder is not created on demand: a missing one is an error of kind Other, not a
  // configuration error.
  auto nowhere = c.export_encryption_key(dir.path / "missing");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), Kind::Other);
  EXPECT_TRUE(nowhere.error().message().starts_with("writing the key files: ")) << nowhere.error().message();
}

// Each key file is written through a temporary named in the work register, so that a next
// start removes a secret left half-way; a pair that cannot be written whole leaves nothing.
TEST_F(OrgKeys, ExportWritesThroughRecordedTemporariesAndLeavesNothingHalfDone) {
  auto c = client();
  const std::filesystem::path out = dir.path / "keys";
  std::filesystem::create_directory(out);
  // A scope guard: the deleter ignores its pointer and clears the probe, and `&c` serves merely as
  // a non-null value, without which the deleter would not run. It also covers an assertion that
  // leaves the test early, after which a probe still set would refer to dead locals.
  const std::unique_ptr<void, void (*)(void*)> unprobed(&c, [](void*) { kyv_client::temp::set_probe(nullptr); });
  // Later counts are compared with this one, so entries already in the register do not matter.
  const auto before = kyv_client::work::temporaries();
  std::vector<std::size_t> listed;  // at each placing
  // The probe's result is an errno value: 0 lets the step go on and EIO makes it fail. Steps other
  // than placing pass untouched, and of the two placings the one for the `.pub` file fails.
  kyv_client::temp::set_probe([&](kyv_client::temp::Step step, const std::filesystem::path& p) {
    if (step != kyv_client::temp::Step::Place) return 0;
    listed.push_back(kyv_client::work::temporaries());
    return p.extension() == ".pub" ? EIO : 0;
  });
  auto refused = c.export_encryption_key(out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "writing the key files: " + kyv_client::IoError::from_errno(EIO).message());
  // Two placings mean the secret was placed first and the public file failed second. One extra
  // temporary at each means the first had left the register before the second was placed.
  EXPECT_EQ(listed, (std::vector<std::size_t>{before + 1, before + 1}));
  // The secret was already in place when the public file failed, so an empty folder shows that it
  // was taken away again.
  EXPECT_TRUE(std::filesystem::is_empty(out));
  EXPECT_EQ(kyv_client::work::temporaries(), before);
}

// A refused form must stop before the registry is asked, and an accepted one must be listed as
// active under its own id.
TEST_F(OrgKeys, RegisterPublishesOnlyTheStrongestForm) {
  auto c = client();
  const auto ed = kyv_testing::make_signing_key(0, 0x11).verifying_key();
  const auto weak = write_key(dir.path / "ed.pub", KeyType::Ed25519Public, "acme", ed.key_id(), ed.to_vec());
  auto refused = c.register_signing_public(weak);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("configuration error: only KYV-2 signing keys")) << refused.error().message();
  // The key type is judged on this side: no key was sent.
  EXPECT_EQ(puts(), 0u);

  const auto vk = max_key().verifying_key();
  const auto strong = write_key(dir.path / "max.pub", KeyType::MaxSigningPublic, "acme", vk.key_id(), vk.to_vec());
  auto entry = c.register_signing_public(strong);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->key_id, vk.key_id());
  EXPECT_EQ(status_of(vk.key_id()), "active");
}

TEST_F(OrgKeys, CreateRegistersTheNewKeyOrLeavesNoEntry) {
  auto c = client();
  // Makes the next request fail, which is the registration that `create_signing_key` sends.
  admin_->fail_next(kyv_testing::ServiceDouble::error_body(400, "invalid_request", "key refused"));
  auto refused = c.create_signing_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "key refused");
  EXPECT_EQ(store->size(), 0u);
  // One deletion with an empty store shows the order: the new key is stored first, then
  // registered, and its entry is removed when the registry refuses. The other order could publish
  // a key whose secret was never kept.
  EXPECT_EQ(store->deletes, 1);

  auto made = c.create_signing_key();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(store->raw("acme/" + made->key_id));
  // The id looked up in the registry comes from the stored secret itself, so the published key and
  // the kept one are shown to match.
  auto loaded = kyv_client::keystore::load_signing(*store, *kyv_client::KeyRef::parse(made->key_ref));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(status_of(loaded->second.verifying_key().key_id()), "active");
}

// Follows one new key through activation: refused while the agent lacks it, accepted once the
// agent lists it, repeated without harm, and refused when the organization has no agent.
TEST_F(OrgKeys, ActivationWaitsForTheAgentThenRetiresTheOldKeys) {
  const auto old_a = kyv_testing::make_kem_key(4, 0x21).public_key();
  const auto old_b = kyv_testing::make_kem_key(1, 0x22).public_key();  // x25519
  const auto gone = kyv_testing::make_kem_key(4, 0x23).public_key();
  // Two keys that will have to be retired, of different kinds, and between them one that is
  // retired already and must be left alone.
  admin_ = std::make_unique<kyv_testing::AdminDouble>(
      *double_,
      kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                            .idp_issuer = "https://idp.example", .runs_key_agent = true,
                            .keys = {PublishedKey{.kind = 4, .public_key = old_a.to_vec()},
                                     PublishedKey{.kind = 4, .public_key = gone.to_vec(), .status = "retired"},
                                     PublishedKey{.kind = 1, .public_key = old_b.to_vec()}}},
      std::vector<std::string>{"alice"});
  save_session(token());
  auto c = client();
  auto exported = c.export_encryption_key(dir.path);
  ASSERT_TRUE(exported);
  const auto new_id = *kyv_base::hex_decode(exported->key_id);

  auto early = c.activate_encryption_key(exported->public_file);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            fmt::format("configuration error: the key agent doesn't have key {} yet: install {} on the agent server, "
                        "restart it, then activate again",
                        exported->key_id, exported->secret_file.string()));
  // The agent is asked before anything is published; otherwise senders could seal to a key that
  // the agent cannot open.
  EXPECT_EQ(puts(), 0u);

  kyv_crypto::keys::KeyId id{};
  std::copy(new_id.begin(), new_id.end(), id.begin());
  admin_->set_agent_keys({{.key_id = id, .kind = "xwing"}});  // the kind is not compared
  auto entry = c.activate_encryption_key(exported->public_file);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->key_id, id);
  // One request for the new key and one for each of the two old keys; the key that was already
  // retired gets none.
  EXPECT_EQ(puts(), 3u);
  std::vector<std::string> order;
  for (const auto& r : requests())
    if (r.method == "PUT" && r.path.ends_with("/keys")) order.push_back(nlohmann::json::parse(r.body)["status"]);
  // The new key goes first, so a failure part of the way leaves the organization with an active
  // key instead of none.
  EXPECT_EQ(order, (std::vector<std::string>{"active", "retired", "retired"}));
  EXPECT_EQ(status_of(id), "active");
  EXPECT_EQ(status_of(old_a.key_id()), "retired");
  EXPECT_EQ(status_of(old_b.key_id()), "retired");
  auto current = kyv_client::registry::active_kem_key(record());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->key_id(), id);

  // Again: stored active once more, and it never retires itself.
  ASSERT_TRUE(c.activate_encryption_key(exported->public_file));
  // One more than the three before: the old keys are retired by now, so just the new key is sent.
  EXPECT_EQ(puts(), 4u);
  EXPECT_EQ(status_of(id), "active");

  // With the agent removed, activation is refused even for a key that is already active.
  ASSERT_TRUE(c.update_org({.display_name = std::nullopt, .key_agent_url = std::nullopt, .remove_key_agent = true}));
  EXPECT_EQ(c.activate_encryption_key(exported->public_file).error().message(),
            "configuration error: set the key agent URL before activating an encryption key");
}

// A status change finds its key by the id as a person might paste it, while making a key active is
// left to registration.
TEST_F(OrgKeys, StatusChangesFindTheKeyAndNeverActivate) {
  const auto k = kyv_testing::make_kem_key(4, 0x31).public_key();
  admin_ = std::make_unique<kyv_testing::AdminDouble>(
      *double_,
      kyv_testing::OrgEntry{.org_id = "acme", .display_name = "Acme", .domain = "acme.example",
                            .idp_issuer = "https://idp.example",
                            .keys = {PublishedKey{.kind = 4, .public_key = k.to_vec()}}},
      std::vector<std::string>{"alice"});
  save_session(token());
  auto c = client();
  std::string shouted = kyv_base::hex_encode(k.key_id());
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper case and surrounding spaces together: the revocation below must still find the key.
  shouted = "  " + shouted + " ";

  EXPECT_EQ(c.set_key_status(shouted, KeyStatus::Active).error().message(),
            "configuration error: keys are activated by registering them");
  // The message repeats the text as it was typed, so the spaces around `nope` appear in it next to
  // the sentence's own.
  EXPECT_EQ(c.set_key_status(" nope ", KeyStatus::Retired).error().message(),
            "configuration error: no key  nope  in the registry");
  auto revoked = c.set_key_status(shouted, KeyStatus::Revoked);
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(revoked->status, KeyStatus::Revoked);
  EXPECT_EQ(status_of(k.key_id()), "revoked");
  // The organization's one key is revoked, so there is none left to seal to.
  EXPECT_FALSE(kyv_client::registry::active_kem_key(record()));
}

// Each operation must ask for presence before it touches a file, the store or the registry, even
// when the gate was unlocked a moment ago.
TEST_F(OrgKeys, KeyOperationsAskAForcedPromptFirst) {
  auto presence = std::make_shared<kyv_testing::ScriptedPresence>();
  auto gate = kyv_client::PresenceGate::new_(presence, std::chrono::minutes(15));
  auto c = client().with_presence(gate);
  ASSERT_TRUE(c.present("warm up", false));  // the gate is unlocked now: forced prompts still ask
  // Drops the warm-up's reason so that the list compared below holds the operations' own prompts.
  presence->reasons.clear();
  const auto vk = max_key().verifying_key();
  const auto file = write_key(dir.path / "max.key", KeyType::MaxSigningSecret, "acme", vk.key_id(),
                              max_key().to_secret_bytes());
  const auto pub = write_key(dir.path / "max.pub", KeyType::MaxSigningPublic, "acme", vk.key_id(), vk.to_vec());

  // Six refusals for five operations: the spare one means that an operation asking twice shows up
  // as an extra reason in the list and not as an exhausted script.
  presence->answers.assign(6, std::unexpected(ClientError::not_confirmed()));
  EXPECT_EQ(c.import_signing_key(file).error().kind(), Kind::NotConfirmed);
  EXPECT_EQ(c.export_encryption_key(dir.path).error().kind(), Kind::NotConfirmed);
  EXPECT_EQ(c.create_signing_key().error().kind(), Kind::NotConfirmed);
  // A signing key's file here, and `00` as an id below, would be refused on their own merits.
  // NotConfirmed shows that the prompt comes before either is looked at.
  EXPECT_EQ(c.activate_encryption_key(pub).error().kind(), Kind::NotConfirmed);
  EXPECT_EQ(c.set_key_status("00", KeyStatus::Retired).error().kind(), Kind::NotConfirmed);
  EXPECT_EQ(presence->reasons,
            (std::vector<std::string>{"import a signing key", "make a new encryption key for your key agent",
                                      "create your organization's signing key",
                                      "switch your organization's encryption key",
                                      "retire or revoke an organization key"}));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(dir.entries(), 3u);  // the session and the two key files
  EXPECT_EQ(puts(), 0u);
}

}  // namespace

namespace {

// Pins the text form of the two result records, including field order, and what the reader accepts
// and refuses.
TEST(KeyRecords, JsonForms) {
  using kyv_client::keyadmin::ExportedKemKey;
  using kyv_client::keyadmin::NewSigningKey;
  EXPECT_EQ(kyv_base::json::to_text(NewSigningKey{"keychain:acme/" + std::string(32, 'a'), std::string(32, 'a')}),
            R"({"key_ref":"keychain:acme/)" + std::string(32, 'a') + R"(","key_id":")" + std::string(32, 'a') + "\"}");

  const ExportedKemKey k{"ab", "/k/acme-ab.kem.key", "/k/acme-ab.kem.pub"};
  auto text = k.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"key_id":"ab","secret_file":"/k/acme-ab.kem.key","public_file":"/k/acme-ab.kem.pub"})");
  EXPECT_EQ(*kyv_base::json::read_text<ExportedKemKey>(*text), k);
  // A record may also be read from an array, whose values are taken in field order.
  EXPECT_EQ(*kyv_base::json::read_text<ExportedKemKey>(R"(["ab","/k/acme-ab.kem.key","/k/acme-ab.kem.pub"])"), k);
  // Fields may come in another order, and an unknown one is skipped.
  EXPECT_EQ(*kyv_base::json::read_text<ExportedKemKey>(
                R"({"extra":1,"public_file":"/k/acme-ab.kem.pub","key_id":"ab","secret_file":"/k/acme-ab.kem.key"})"),
            k);
  EXPECT_EQ(kyv_base::json::read_text<ExportedKemKey>(R"({"key_id":"ab","secret_file":"s"})").error().message(),
            "missing field `public_file`");
  // A repeated field is an error even with the record otherwise complete; neither value wins.
  EXPECT_EQ(kyv_base::json::read_text<ExportedKemKey>(R"({"key_id":"a","key_id":"b","secret_file":"s","public_file":"p"})")
                .error()
                .message(),
            "duplicate field `key_id`");
  // An array that is too short is refused, not filled up with empty values.
  EXPECT_FALSE(kyv_base::json::read_text<ExportedKemKey>(R"(["ab","s"])"));
  // The byte 0xff cannot occur in UTF-8. A path may contain it but JSON text may not, so writing
  // fails instead of naming a different file.
  const ExportedKemKey bad{"ab", std::string("/k/\xff.kem.key"), "/k/p"};
  EXPECT_EQ(bad.to_json().error(), "path contains invalid UTF-8 characters");
}

}  // namespace
