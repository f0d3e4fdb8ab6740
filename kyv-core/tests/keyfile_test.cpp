// Key files: layout, exclusive creation, permissions, size and type checks, the loaders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "kyv_base/codec.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kyv_core::keyfile;
using kyv_base::Bytes;
using kyv_format::ident::Identifier;
using CoreKind = kyv_core::error::CoreError::Kind;

namespace {

using kyv_testing::TempDir;

// Binary mode keeps the bytes exact for layout comparisons. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Bypasses write() to plant malformed or blocking files, and replaces what is there. The temporary
// stream is flushed and closed at the end of the statement, so the file is complete when the
// loader opens it.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Drops the file type bits from st_mode, leaving just the permission bits to compare with values
// such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The umask belongs to the whole process, so it has to be put back even when an ASSERT leaves the
// test early. The call that sets the new mask also returns the old one.
struct UmaskScope {
  mode_t old;
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
};

// Must match the owner spelled out in ed_public_text, because the first test compares the written
// file with that text byte for byte.
const Identifier kOwner = Identifier::literal("acme");

// A valid public Ed25519 key file text with the given fields replaced.
std::string ed_public_text(std::string_view extra = "", std::string key_id = "", std::string key = "") {
  // An empty key_id or key means the real value of the test key, so an empty field cannot be
  // tested through these arguments. The extra text goes right after the closing quote of the key
  // and has to bring its own leading comma.
  const auto& vk_owner = kyv_testing::suite_keys(0).sender;
  auto vk = vk_owner.verifying_key();
  if (key_id.empty()) key_id = kyv_crypto::keys::hex16(vk.key_id());
  if (key.empty()) key = kyv_base::hex_encode(vk.wire_bytes());
  return "{\n  \"kyv_key\": 1,\n  \"type\": \"ed25519-public\",\n  \"owner\": \"acme\",\n  \"key_id\": \"" + key_id +
         "\",\n  \"key\": \"" + key + "\"" + std::string(extra) + "\n}\n";
}

}  // namespace

// Pins the exact text for one key, then writes and reloads a signing secret, a signing public key
// and a KEM public key for three suites. Equal keys after loading show that the hex and the key id
// survive the trip.
TEST(KeyFile, WritesThePrettyLayoutAndLoadsEveryForm) {
  TempDir dir;
  const auto vk = kyv_testing::suite_keys(0).sender.verifying_key();
  const auto path = dir.path / "ed.pub";
  ASSERT_TRUE(write(path, KeyType::Ed25519Public, kOwner, vk.key_id(), vk.wire_bytes()));
  EXPECT_EQ(slurp(path), ed_public_text());

  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const auto& k = kyv_testing::suite_keys(s);
    // Both tables are indexed by s in the same order as suite_keys(s), so a reordering on one side
    // would write a key under the wrong type.
    const KeyType sign_secret[] = {KeyType::Ed25519Secret, KeyType::HybridSigningSecret, KeyType::MaxSigningSecret};
    const KeyType kem_public[] = {KeyType::X25519Public, KeyType::XWingPublic, KeyType::MaxKemPublic};
    const auto secret_path = dir.path / ("sign" + std::to_string(s) + ".key");
    const auto pub_path = dir.path / ("sign" + std::to_string(s) + ".pub");
    const auto kem_path = dir.path / ("kem" + std::to_string(s) + ".pub");
    const auto svk = k.sender.verifying_key();
    ASSERT_TRUE(write(secret_path, sign_secret[s], kOwner, svk.key_id(), k.sender.to_secret_bytes()));
    // Relies on KeyType placing each signing public type directly after its secret type:
    // Ed25519Secret + 1 has to be Ed25519Public. Inserting an enumerator between such a pair
    // breaks this line.
    ASSERT_TRUE(write(pub_path, KeyType(std::uint8_t(sign_secret[s]) + 1), kOwner, svk.key_id(), svk.wire_bytes()));
    ASSERT_TRUE(write(kem_path, kem_public[s], kOwner, k.recipient.public_key().key_id(),
                      k.recipient.public_key().bytes()));

    auto sk = load_signing_key(secret_path);
    ASSERT_TRUE(sk.has_value()) << sk.error().message();
    EXPECT_EQ(sk->first, kOwner);
    // The file holds just the secret half, so this checks that the public half derived from it is
    // the original one.
    EXPECT_TRUE(sk->second.verifying_key() == svk);
    auto pk = load_verifying_key(pub_path);
    ASSERT_TRUE(pk.has_value()) << pk.error().message();
    EXPECT_TRUE(pk->second == svk);
    auto kp = load_kem_public(kem_path);
    ASSERT_TRUE(kp.has_value()) << kp.error().message();
    EXPECT_TRUE(kp->second == k.recipient.public_key());
    // Exactly one final newline.
    const auto text = slurp(secret_path);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
  }
}

// An existing file must survive a refused write unchanged, since overwriting a key file could
// destroy the sole copy of a key.
TEST(KeyFile, NeverReplacesAnExistingFile) {
  TempDir dir;
  const auto path = dir.path / "taken.key";
  put(path, "precious");
  const auto vk = kyv_testing::suite_keys(0).sender.verifying_key();
  auto r = write(path, KeyType::Ed25519Public, kOwner, vk.key_id(), vk.wire_bytes());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreKind::Io);
  EXPECT_EQ(r.error().io_error()->kind(), kyv_format::error::IoError::Kind::AlreadyExists);
  EXPECT_EQ(slurp(path), "precious");
  // The one entry is taken.key itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);  // no temporary left
}

// A secret file must end up 0600 under every mask tried, while a public file follows the mask.
// With mask 022 the public file is 0644, with 077 it is 0600 and with 0777 it is 0.
TEST(KeyFile, PermissionsWhateverTheMask) {
  TempDir dir;
  const auto& k = kyv_testing::suite_keys(0);
  const auto vk = k.sender.verifying_key();
  int n = 0;
  // Mask 0777 is the telling case for secrets: a mode passed at creation would be masked down to
  // 0, so 0600 has to be set in a way the mask does not affect.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    UmaskScope scope(mask);
    const auto secret = dir.path / ("s" + std::to_string(n));
    // The counter advances here, after both names have used it, giving the pairs s0 and p0, s1 and
    // p1, and so on.
    const auto pub = dir.path / ("p" + std::to_string(n++));
    ASSERT_TRUE(write(secret, KeyType::Ed25519Secret, kOwner, vk.key_id(), k.sender.to_secret_bytes()));
    ASSERT_TRUE(write(pub, KeyType::Ed25519Public, kOwner, vk.key_id(), vk.wire_bytes()));
    EXPECT_EQ(mode_of(secret), 0600u) << std::oct << mask;
    EXPECT_EQ(mode_of(pub), 0666u & ~unsigned(mask)) << std::oct << mask;
  }
}

TEST(KeyFile, SizeLimitAndFileKind) {
  TempDir dir;
  const auto base = ed_public_text();
  // The padding below is 8192 - base.size() in unsigned arithmetic, which would wrap to a huge
  // count if the base text were longer.
  ASSERT_LT(base.size(), 8192u);
  // Blanks inside the object pad the file to exactly 8192 bytes, then one more.
  const auto at_limit = dir.path / "limit.pub";
  // The text ends in "}\n". Those 2 bytes are cut, the blanks go in and the 2 bytes return: (size
  // - 2) + (8192 - size) + 2 = 8192. The JSON stays valid, so size alone decides the outcome.
  put(at_limit, base.substr(0, base.size() - 2) + std::string(8192 - base.size(), ' ') + "}\n");
  ASSERT_EQ(fs::file_size(at_limit), 8192u);
  EXPECT_TRUE(load_verifying_key(at_limit).has_value());
  const auto over = dir.path / "over.pub";
  put(over, base.substr(0, base.size() - 2) + std::string(8193 - base.size(), ' ') + "}\n");
  ASSERT_EQ(fs::file_size(over), 8193u);
  EXPECT_EQ(load_verifying_key(over).error().message(), "invalid key file: file too large");

  // A FIFO without a writer would block a plain open and read: refused at once.
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_verifying_key(fifo).error().message(), "invalid key file: not a regular file");
  // A folder is a read failure with the system's text.
  const auto folder = load_verifying_key(dir.path);
  ASSERT_FALSE(folder.has_value());
  // Failures of the file system are reported as Io, apart from the InvalidKeyFile kind used for
  // bad content, so callers can tell the two apart.
  EXPECT_EQ(folder.error().kind(), CoreKind::Io);
  EXPECT_EQ(folder.error().message(), "I/O error: Is a directory");
  EXPECT_EQ(load_verifying_key(dir.path / "absent").error().kind(), CoreKind::Io);
}

// Each case changes one thing in a valid file and pins the full message, so a refusal for another
// reason does not pass as the expected one.
TEST(KeyFile, ContentRefusals) {
  TempDir dir;
  const auto vk = kyv_testing::suite_keys(0).sender.verifying_key();
  const auto id_hex = kyv_crypto::keys::hex16(vk.key_id());
  const auto key_hex = kyv_base::hex_encode(vk.wire_bytes());
  auto upper = [](std::string s) {
    // toupper is undefined for negative char values, hence the cast.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Works on its own copy of the text. A pattern that is missing fails the check and then makes
  // std::string::replace throw, so a case cannot silently test the unchanged file.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const auto good = ed_public_text();
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // empty: accepted
  };
  // Hex case matters for one field and not for the other: an upper-case key is decoded and
  // accepted, while an upper-case key_id is refused as not matching the key. One extra digit fails
  // as hex, but two extra digits decode to one byte too many and fail later, with a message that
  // lacks the usual prefix.
  const Case cases[] = {
      {"extra key", ed_public_text(",\n  \"extra\": 1"),
       "invalid key file: unknown field `extra`, expected one of `kyv_key`, `type`, `owner`, `key_id`, `key`"},
      {"version missing", replace(good, "\"kyv_key\": 1,\n  ", ""), "invalid key file: missing field `kyv_key`"},
      {"key twice", ed_public_text(",\n  \"key\": \"00\""), "invalid key file: duplicate field `key`"},
      {"version 2", replace(good, "\"kyv_key\": 1", "\"kyv_key\": 2"), "invalid key file: unsupported key file version 2"},
      {"owner upper-case", replace(good, "\"acme\"", "\"Acme\""), "invalid key file: invalid owner"},
      {"odd hex", ed_public_text("", id_hex, key_hex + "0"), "invalid key file: invalid key encoding"},
      {"upper-case key hex", ed_public_text("", id_hex, upper(key_hex)), ""},
      {"upper-case key id", ed_public_text("", upper(id_hex), key_hex), "invalid key file: key_id does not match key"},
      {"key of another length", ed_public_text("", id_hex, key_hex + "00"), "invalid key encoding"},
      {"type named in another case", replace(good, "ed25519-public", "Ed25519-public"), "invalid key file: unknown variant `Ed25519-public`, expected one of `ed25519-secret`, `ed25519-public`, `ed25519-mldsa65-secret`, `ed25519-mldsa65-public`, `x25519-secret`, `x25519-public`, `xwing-secret`, `xwing-public`, `ed25519-mldsa87-slhdsa-secret`, `ed25519-mldsa87-slhdsa-public`, `mlkem1024-p384-secret`, `mlkem1024-p384-public`"},
      {"invalid UTF-8", replace(good, "\"acme\"", "\"ac\xff\""), "I/O error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto p = dir.path / "case.pub";
    fs::remove(p);
    put(p, c.text);
    auto r = load_verifying_key(p);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so r.error() is not touched on
      // success.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }

  // A public key file given to the signing-key loader, and a secret of the wrong length.
  const auto& max = kyv_testing::suite_keys(2).sender;
  const auto max_pub = dir.path / "max.pub";
  ASSERT_TRUE(write(max_pub, KeyType::MaxSigningPublic, kOwner, max.verifying_key().key_id(),
                    max.verifying_key().wire_bytes()));
  // The message names the enumerators, not the type strings used in the file, and lists the
  // accepted types in order.
  EXPECT_EQ(load_signing_key(max_pub).error().message(),
            "invalid key file: expected one of [Ed25519Secret, HybridSigningSecret, MaxSigningSecret], found "
            "MaxSigningPublic");
  const auto short_secret = dir.path / "short.key";
  // Writing succeeds with 159 bytes, which shows that the length is checked when loading, not when
  // writing.
  ASSERT_TRUE(write(short_secret, KeyType::MaxSigningSecret, kOwner, max.verifying_key().key_id(), Bytes(159, 1)));
  EXPECT_EQ(load_signing_key(short_secret).error().message(), "invalid key file: invalid key");
}

// Parser messages may end up in logs or on screen, so a damaged secret key file must not have
// parts of its key repeated in them.
TEST(KeyFile, MalformedFilesNeverQuoteTheirContent) {
  TempDir dir;
  const auto& k = kyv_testing::suite_keys(0).sender;
  const auto path = dir.path / "ed.key";
  ASSERT_TRUE(write(path, KeyType::Ed25519Secret, kOwner, k.verifying_key().key_id(), k.to_secret_bytes()));
  const auto text = slurp(path);
  const auto secret_hex = kyv_base::hex_encode(k.to_secret_bytes());
  // Makes sure the searches below look for text that really is in the file. With another hex form
  // they would find nothing and pass for the wrong reason.
  ASSERT_NE(text.find(secret_hex), std::string::npos);
  const auto key_at = text.find(secret_hex);
  // key_at is the first hex digit, so key_at - 1 is the opening quote and key_at +
  // secret_hex.size() is the closing one. The cuts below are made around these positions.
  const std::string broken[] = {
      text.substr(0, key_at + secret_hex.size()),                                    // cut inside the key text
      text.substr(0, key_at + 10),                                                   // a part of it
      text.substr(0, key_at - 1) + secret_hex + "\"\n}\n",                           // no opening quote
      text.substr(0, key_at + secret_hex.size()) + "\n}\n",                          // no closing quote
      text.substr(0, key_at + 4) + "\\q" + text.substr(key_at + 4),                  // a bad escape inside
      text.substr(0, key_at + secret_hex.size() + 1) + " \"" + secret_hex + "\"}\n", // a stray value after it
  };
  for (const auto& t : broken) {
    fs::remove(path);
    put(path, t);
    auto r = load_signing_key(path);
    ASSERT_FALSE(r.has_value()) << t;
    const auto msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("invalid key file: invalid JSON: ")) << msg;
    // Looks for the first and the last 8 digits, not the whole key, so that a partial quote is
    // caught. Both ends are needed: the text cut after 10 digits has just the head, and the bad
    // escape after 4 digits breaks up the head but leaves the tail whole.
    EXPECT_EQ(msg.find(secret_hex.substr(0, 8)), std::string::npos) << msg;
    EXPECT_EQ(msg.find(secret_hex.substr(secret_hex.size() - 8)), std::string::npos) << msg;
  }
}

// Reading and writing go through one record.
TEST(KeyFile, RecordRoundTrip) {
  KeyFile f{.version = 1, .type = KeyType::XWingPublic, .owner = "acme", .key_id = std::string(32, '0'), .key = {}};
  // The record holds the key as hex text: these four characters appear in the file as "ab01", not
  // as the hex of four bytes.
  f.key.assign({'a', 'b', '0', '1'});
  const auto text = f.to_text();
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "{\n  \"kyv_key\": 1,\n  \"type\": \"xwing-public\",\n  \"owner\": \"acme\",\n  \"key_id\": \"" +
                std::string(32, '0') + "\",\n  \"key\": \"ab01\"\n}\n");
  auto back = KeyFile::parse(kyv_base::as_chars(text));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->type, KeyType::XWingPublic);
  EXPECT_EQ(back->owner, "acme");
  EXPECT_EQ(back->key_id, std::string(32, '0'));
  EXPECT_EQ(std::string(back->key.begin(), back->key.end()), "ab01");
  EXPECT_EQ(KeyFile::parse(R"({"kyv_key":1,"type":"xwing-public","owner":"a","key_id":"b","key":7})")
                .error()
                .message(),
            "invalid key file: invalid type: integer `7`, expected a string");
  // Negative zero reads as the integer 0. Parsing accepts version 0, as well as the key id "b" and
  // the key "c", so those rules are applied outside parse().
  EXPECT_EQ(KeyFile::parse(R"({"kyv_key":-0,"type":"xwing-public","owner":"a","key_id":"b","key":"c"})")->version,
            0u);
}

TEST(KeyFile, KemPairExport) {
  TempDir dir;
  const auto& kem = kyv_testing::suite_keys(2).recipient;
  const auto base = dir.path / "org";
  // The suffix is added after a dot and does not replace anything in the base name.
  EXPECT_EQ(with_suffix(base, "kem.key"), dir.path / "org.kem.key");
  ASSERT_TRUE(write_kem_pair(base, kOwner, kem));
  auto secret = read(dir.path / "org.kem.key", {KeyType::MaxKemSecret, KeyType::XWingSecret, KeyType::X25519Secret});
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->key.size(), 32u);
  EXPECT_EQ(mode_of(dir.path / "org.kem.key"), 0600u);
  auto pub = load_kem_public(dir.path / "org.kem.pub");
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->first, kOwner);
  // Both halves carry the same key id, computed from the public key, which lets the two files be
  // matched.
  EXPECT_EQ(secret->key_id, kyv_crypto::keys::hex16(pub->second.key_id()));
  EXPECT_TRUE(pub->second == kem.public_key());

  // The public file cannot be created: the secret file written before it is taken back.
  const auto base2 = dir.path / "blocked";
  // Occupies the public name, so the pair fails at its second file.
  put(dir.path / "blocked.kem.pub", "in the way");
  auto r = write_kem_pair(base2, kOwner, kem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreKind::Io);
  // A secret left behind would have no public half, and it would also stand in the way of a second
  // attempt with the same base name.
  EXPECT_FALSE(fs::exists(dir.path / "blocked.kem.key"));
  EXPECT_EQ(slurp(dir.path / "blocked.kem.pub"), "in the way");
}
