// Secrets never reach freed memory: this binary replaces the global operator new and delete,
// and every block released through them is searched for marker secrets while a key file is
// written and loaded, a file is sealed (which encodes its manifest) and decrypted to a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include "kyv_base/codec.hpp"
#include "kyv_core/keyfile.hpp"
#include "kyv_core/output.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/freed_scan.hpp"
#include "kyv_testing/temp_dir.hpp"

namespace {

// Each text appears nowhere but in the secrets of the test.
constexpr std::string_view kKeySeed = "kyv-freed-key-seed-0123456789ab!";  // the secret key bytes
// 24 bytes long. Repeated without a gap, it puts a whole copy inside any stretch of plaintext of
// 47 bytes or more, so even a small leftover piece of a buffer is caught.
constexpr std::string_view kPlainMark = "kyv-freed-plaintext-5e7c";
constexpr std::string_view kNameMark = "kyv-freed-name-7a1d";
constexpr std::string_view kDescriptionMark = "kyv-freed-description-33f0";

// One scan serves both tests, so each starts with clear() and then adds its own markers. Leftover
// markers or counts from the other test would otherwise mix into the result.
kyv_testing::freed::Scan& g_scan = kyv_testing::freed::scan;

}  // namespace

namespace {

namespace fs = std::filesystem;
using kyv_core::keyfile::KeyType;
using kyv_format::ident::Identifier;

// Writes through a raw descriptor because a file stream would copy the secret into its own heap
// buffer, and freeing that buffer would count as a hit. O_EXCL means a path can be used once per
// test directory. A failed ASSERT leaves this helper but does not stop the calling test.
void write_file(const fs::path& p, kyv_base::ByteView data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
}

// Sizes the buffer from the file before reading, so it does not grow and leave old blocks behind.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
kyv_base::SecretVec read_file(const fs::path& p) {
  kyv_base::SecretVec out(fs::file_size(p));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::read(fd, out.data(), out.size()), ssize_t(out.size()));
  ::close(fd);
  return out;
}

}  // namespace

// The positive control: a scan that finds nothing would let the other test pass without proving
// anything. It frees one block known to hold a marker and expects exactly that one hit.
TEST(FreedMemory, ScanSeesFreedBlocks) {
  g_scan.clear();
  g_scan.add("kyv-freed-probe-marker-9b2e");
  g_scan.arm();
  {
    auto* probe = new std::array<char, 64>{};
    // The 27 marker bytes land at offsets 5 to 31 of the 64-byte block, so a scan that compared
    // just the start of a block would miss them.
    std::memcpy(probe->data() + 5, "kyv-freed-probe-marker-9b2e", 27);
    // A compiler may drop a new/delete pair, and also stores to memory that is about to be freed.
    // The memory clobber makes it assume the marker bytes are read here.
    asm volatile("" : : "r"(probe) : "memory");  // keep the allocation
    delete probe;
  }
  EXPECT_EQ(g_scan.disarm(), 1u);
}

// Runs in three stages: set up the secrets while unarmed, do the work while armed, then compare
// results after disarming. Code added to the armed stage must not free an unwiped secret of its
// own, or the test reports itself.
TEST(FreedMemory, NoSecretInFreedBlocks) {
  // The key file stores the key as hex text, which the raw seed would not match, so both forms are
  // markers.
  const auto secret_hex = kyv_base::hex_encode(kyv_base::as_bytes(kKeySeed));
  g_scan.clear();
  g_scan.add(kKeySeed);
  g_scan.add(secret_hex);
  g_scan.add(kPlainMark);
  g_scan.add(kNameMark);
  g_scan.add(kDescriptionMark);

  const auto& others = kyv_testing::suite_keys(0);  // service and recipient keys, made beforehand
  kyv_testing::TempDir dir;
  const auto key_path = dir.path / "sender.key";
  const auto plain_path = dir.path / "plain.bin";
  const auto sealed_path = dir.path / "plain.kyv";
  const auto out_path = dir.path / "opened.bin";
  const Identifier owner = Identifier::literal("acme");

  // What the test itself holds stays alive until the scan ends, or wipes itself.
  kyv_base::SecretVec plain;
  // Gives 4000 * 24 = 96000 bytes, enough to span many 4096-byte chunks. The vector grows here,
  // before the scan is armed.
  for (int i = 0; i < 4000; ++i) plain.insert(plain.end(), kPlainMark.begin(), kPlainMark.end());
  kyv_core::manifest::Manifest manifest =
      kyv_core::manifest::Manifest::single_file(std::string(kNameMark) + " report.pdf", plain.size());
  manifest.description = std::string(kDescriptionMark) + " for the board";
  // These are declared outside the armed blocks so that what is moved into them is destroyed after
  // disarm(). A manifest's plain strings, for instance, would otherwise be freed with the file
  // name still in them.
  std::optional<kyv_crypto::keys::SigningKey> made, loaded;
  std::optional<kyv_core::manifest::Manifest> opened, opened3;
  std::optional<kyv_core::verify::VerifiedArtifact> verified;
  std::optional<kyv_core::pack::PackRequest> request;
  kyv_base::SecretVec opened_bytes;

  g_scan.arm();
  {
    auto k = kyv_crypto::keys::SigningKey::from_secret_bytes(kyv_crypto::keys::kind::Ed25519,
                                                             kyv_base::SecretBytes(kyv_base::as_bytes(kKeySeed)));
    ASSERT_TRUE(k.has_value());
    made.emplace(std::move(*k));
    const auto secret = made->to_secret_bytes();
    ASSERT_TRUE(kyv_core::keyfile::write(key_path, KeyType::Ed25519Secret, owner, made->verifying_key().key_id(),
                                         secret));
    auto l = kyv_core::keyfile::load_signing_key(key_path);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    loaded.emplace(std::move(l->second));

    // Broken copies are refused without leaving the key behind either.
    const auto text = read_file(key_path);
    const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
    // The key is the last string in the file, so the last quote is the one that closes it. Cutting
    // there keeps the whole hex key in the broken copy: the first tail leaves the string open, the
    // second closes it and adds a stray x.
    const std::size_t key_end = t.rfind('"');
    for (std::string_view tail : {std::string_view("\n"), std::string_view("\" x\n}\n")}) {
      kyv_base::SecretVec broken(text.begin(), text.begin() + std::ptrdiff_t(key_end));
      broken.insert(broken.end(), tail.begin(), tail.end());
      // The tails are 1 and 6 bytes long, giving broken1.key and broken6.key. The names must
      // differ because write_file refuses an existing path.
      const auto path = dir.path / ("broken" + std::to_string(tail.size()) + ".key");
      write_file(path, broken);
      auto r = kyv_core::keyfile::load_signing_key(path);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), kyv_core::error::CoreError::Kind::InvalidKeyFile);
    }
  }
  write_file(plain_path, plain);
  {
    // The encoded bytes hold the name and description markers in clear, and their block is freed
    // at the end of this scope.
    auto encoded = manifest.to_bytes();
    ASSERT_TRUE(encoded.has_value());
    kyv_base::cleanse(encoded->data(), encoded->size());  // the caller's copy: wiped by the caller
  }
  {
    auto source = kyv_format::io::FileReader::open(plain_path);
    auto sink = kyv_format::io::FileWriter::create_new(sealed_path);
    ASSERT_TRUE(source && sink);
    // The request holds its own copy of the manifest, so it too has to outlive the scan. It is
    // used again below with three threads.
    request.emplace(kyv_core::pack::PackRequest{
        .suite = kyv_crypto::suite::Suite::Classical,
        .signing_key = *loaded,
        .recipient_key = others.recipient.public_key(),
        .service_key = others.service.public_key(),
        .extra_recipients = {},
        .manifest = manifest,
        .sender_org = owner,
        .recipient_org = Identifier::literal("globex"),
        .service_id = Identifier::literal("kyv.example"),
        .policy_ref = Identifier::literal("default"),
        .created_at = 1700000000,
        .expires_at = std::nullopt,
        .chunk_size = 4096,
        .view_only = false,
    });
    auto summary = kyv_core::pack::pack(*request, std::move(*source), std::move(*sink));
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
  }
  {
    kyv_core::trust::TrustStore trust;
    trust.add(owner, loaded->verifying_key());
    // Verifying and decrypting each open the sealed file anew, so each reads from its start.
    // Decryption needs the results of both unwrap calls, one per envelope role.
    auto v = kyv_core::verify::verify(*kyv_format::io::FileReader::open(sealed_path), trust);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    verified.emplace(std::move(*v));
    auto a = kyv_core::verify::unwrap_envelope(verified->header(), kyv_format::header::EnvelopeRole::Service,
                                               others.service);
    auto b = kyv_core::verify::unwrap_envelope(verified->header(), kyv_format::header::EnvelopeRole::Recipient,
                                               others.recipient);
    ASSERT_TRUE(a && b);
    auto m = kyv_core::output::decrypt_to_file(*verified, *kyv_format::io::FileReader::open(sealed_path), *a, *b,
                                               out_path);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    opened.emplace(std::move(*m));
  }
  {  // The same on three threads: the pipelines' buffers are wiped too.
    const auto sealed3 = dir.path / "plain3.kyv", out3 = dir.path / "opened3.bin";
    request->threads = 3;
    ASSERT_TRUE(kyv_core::pack::pack(*request, *kyv_format::io::FileReader::open(plain_path),
                                     *kyv_format::io::FileWriter::create_new(sealed3)));
    kyv_core::trust::TrustStore trust;
    trust.add(owner, loaded->verifying_key());
    // Unlike the artifact above, this one stays local and is destroyed while the scan is armed, so
    // its release is searched as well.
    auto v = kyv_core::verify::verify(*kyv_format::io::FileReader::open(sealed3), trust, 3);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto a = kyv_core::verify::unwrap_envelope(v->header(), kyv_format::header::EnvelopeRole::Service, others.service);
    auto b = kyv_core::verify::unwrap_envelope(v->header(), kyv_format::header::EnvelopeRole::Recipient,
                                               others.recipient);
    ASSERT_TRUE(a && b);
    auto m = kyv_core::output::decrypt_to_file(*v, *kyv_format::io::FileReader::open(sealed3), *a, *b, out3, 3);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    opened3.emplace(std::move(*m));
  }
  // Must come before the locals of the test go out of scope, since they still hold markers.
  g_scan.disarm();

  EXPECT_EQ(g_scan.hits(), 0u) << "first in a freed block of " << g_scan.first_size() << " bytes: marker "
                               << g_scan.first_marker();
  // Zero hits would mean nothing if no blocks had been searched.
  EXPECT_GT(g_scan.blocks(), 100u);  // the scan saw the work
  EXPECT_TRUE(*opened == manifest);
  // The output is compared with the input so that a run that wrote wrong or empty data cannot pass
  // as leak-free.
  opened_bytes = read_file(out_path);
  EXPECT_TRUE(opened_bytes == plain);
  EXPECT_TRUE(read_file(dir.path / "opened3.bin") == plain);
}
