// Verification and decryption: the trust store, the tamper matrix before and after
// verification, envelopes, bounded and file outputs.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include "engine_fixture.hpp"
#include "kyv_base/endian.hpp"
#include "kyv_core/output.hpp"
#include "kyv_testing/temp_dir.hpp"

using namespace fx;
namespace fs = std::filesystem;
using kyv_core::verify::verify;

namespace {

// Three records of a 1024-byte chunk size: 1040, 1040 and 468 bytes of ciphertext.
constexpr std::size_t kChunk = 1024;
// 2500 is 2 * 1024 + 452, so the first two records are full and only the last one is short.
// Several expected errors and byte counts below depend on that shape.
constexpr std::size_t kPlainLen = 2500;

// One sealed artifact with the offsets the mutations aim at. The offsets hold only for this chunk
// size and plaintext length, so a change to either constant shifts them.
struct Sealed {
  Bytes plain = plaintext(kPlainLen, 3);
  Bytes artifact;
  std::size_t header_end = 0;   // prelude + header
  std::size_t trailer_at = 0;   // first trailer byte
  // A full record takes 5 bytes of framing, the first being the flag, then 1024 of ciphertext and
  // 16 of tag: 1045 bytes in all. Record 2 therefore starts at header_end + 2090. The formula
  // works for i from 0 to 2, because only full records lie before each of those.
  std::size_t record_at(int i) const { return header_end + std::size_t(i) * (5 + kChunk + 16); }
};

// Built once on first use and then shared by the tests as const. A test that wants different bytes
// takes a copy through mutated().
const Sealed& sealed() {
  static const Sealed s = [] {
    Sealed x;
    SealOptions o;
    o.chunk_size = kChunk;
    x.artifact = seal(Suite::Max, x.plain, std::move(o));
    // The prelude is 16 bytes long and holds the header length as a little-endian 32-bit number at
    // offset 12.
    x.header_end = 16 + kyv_base::get_le32(&x.artifact[12]);
    // The last record has 5 + 452 + 16 = 473 bytes, which puts the trailer at header_end + 2090 +
    // 473 = header_end + 2563.
    x.trailer_at = x.record_at(2) + 5 + (kPlainLen - 2 * kChunk) + 16;
    return x;
  }();
  return s;
}

using kyv_testing::TempDir;

// Both members have the same type, so the compiler does not notice when they are passed in the
// wrong order. SwappedSharesRefusedBeforeAnyPlaintext covers that mistake.
struct Shares {
  kyv_crypto::schedule::Share service, recipient;
};

// Dereferences both results unchecked, so it may only be called for an artifact whose service and
// recipient envelopes open with the Max fixture keys.
Shares shares_of(const kyv_core::verify::VerifiedArtifact& v) {
  const auto& k = keys(Suite::Max);
  return {*kyv_core::verify::unwrap_envelope(v.header(), EnvelopeRole::Service, k.service),
          *kyv_core::verify::unwrap_envelope(v.header(), EnvelopeRole::Recipient, k.recipient)};
}

using Mutation = std::function<void(Bytes&)>;

// Applies the change to a copy, which keeps the shared artifact intact for the other cases and
// tests.
Bytes mutated(const Mutation& m) {
  Bytes b = sealed().artifact;
  m(b);
  return b;
}

}  // namespace

TEST(TrustStore, FilesKeysByOrganisationAndId) {
  const auto& max = keys(Suite::Max);
  kyv_core::trust::TrustStore t;
  // The same key is added twice under the same organisation; the second add must not create a
  // second entry.
  t.add(id("acme"), max.sender.verifying_key()).add(id("acme"), max.sender.verifying_key());
  EXPECT_EQ(t.size(), 1u);
  const auto kid = max.sender.verifying_key().key_id();
  ASSERT_TRUE(t.resolve(id("acme"), kid).has_value());
  EXPECT_TRUE(*t.resolve(id("acme"), kid) == max.sender.verifying_key());

  // The key id is known but filed under another organisation. The lookup needs both parts to
  // match, so it misses, and the error names the organisation that was asked for.
  auto other_org = t.resolve(id("acme2"), kid);
  ASSERT_FALSE(other_org.has_value());
  EXPECT_EQ(other_org.error().message(),
            "sender acme2 (key " + kyv_crypto::keys::hex16(kid) + ") is not in the trust store");
}

TEST(Verify, SenderMustBeTrustedUnderItsOrganisation) {
  const auto& s = sealed();
  const auto kid = kyv_crypto::keys::hex16(keys(Suite::Max).sender.verifying_key().key_id());
  const std::string want = "sender acme (key " + kid + ") is not in the trust store";

  kyv_core::trust::TrustStore empty;
  kyv_core::trust::TrustStore other_org;
  other_org.add(id("globex"), keys(Suite::Max).sender.verifying_key());
  // The registry leaves revoked keys out: the organisation is known, the key is not.
  kyv_core::trust::TrustStore revoked;
  // The store has an entry for acme, but with the id of the Hybrid key. A lookup by organisation
  // alone would wrongly succeed here.
  revoked.add(id("acme"), keys(Suite::Hybrid).sender.verifying_key());
  // The three stores fail for different reasons but must give the same kind and the same text.
  for (const auto* t : {&empty, &other_org, &revoked}) {
    auto r = verify(reader_of(s.artifact), *t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreKind::UntrustedSender);
    EXPECT_EQ(r.error().message(), want);
  }
}

// Each change to the file is refused by verification, each with its own error.
TEST(Verify, TamperMatrix) {
  const auto& s = sealed();
  // The untouched file has to verify first; otherwise the refusals below could come from the
  // fixture and not from the changes.
  ASSERT_TRUE(verify(reader_of(s.artifact), trust_for(Suite::Max)).has_value());
  // The trailer is 4 bytes of magic, 8 of chunk count, 64 of commitment and 4 that begin with the
  // signature algorithm, so the signature starts at trailer_at + 80.
  const std::size_t sig_at = s.trailer_at + 4 + 8 + 64 + 4;
  struct Case {
    const char* what;
    Mutation m;
    CoreKind kind;
    std::string message;
  };
  const std::string integrity = "integrity verification failed: ";
  // The expected error shows which check catches a change. A 0 flag on the last record makes its
  // 452 bytes a wrong length for a non-final chunk. A 1 flag on the first record makes the reader
  // look for the trailer where record 1 starts, so the magic is wrong. Changes that leave the
  // structure readable, such as a flipped header or chunk byte, surface as a commitment mismatch.
  // Damage to either half of the signature is enough to refuse it. The order matters: the
  // inspection check after the loop picks case 9, the SLH-DSA one, by index.
  const Case cases[] = {
      {"header byte (created_at)", [&](Bytes& b) { b[16 + 22 + 6] ^= 1; }, CoreKind::PayloadCommitmentMismatch,
       "payload commitment does not match the trailer"},
      {"chunk byte", [&](Bytes& b) { b[s.record_at(1) + 100] ^= 0x80; }, CoreKind::PayloadCommitmentMismatch,
       "payload commitment does not match the trailer"},
      {"record flag 2", [&](Bytes& b) { b[s.record_at(0)] = 2; }, CoreKind::Format, integrity + "malformed chunk flag"},
      {"last record not final", [&](Bytes& b) { b[s.record_at(2)] = 0; }, CoreKind::Format,
       integrity + "malformed non-final chunk length"},
      {"first record final", [&](Bytes& b) { b[s.record_at(0)] = 1; }, CoreKind::Format,
       integrity + "malformed trailer magic"},
      {"trailer commitment", [&](Bytes& b) { b[s.trailer_at + 12 + 63] ^= 1; }, CoreKind::PayloadCommitmentMismatch,
       "payload commitment does not match the trailer"},
      {"trailer count", [&](Bytes& b) { b[s.trailer_at + 4] += 1; }, CoreKind::Format,
       integrity + "malformed trailer chunk count"},
      {"signature algorithm", [&](Bytes& b) { b[s.trailer_at + 12 + 64] = 2; }, CoreKind::Crypto,
       "unsupported signature algorithm 0x0002"},
      {"signature, Ed25519 part", [&](Bytes& b) { b[sig_at + 10] ^= 1; }, CoreKind::Crypto,
       "signature verification failed"},
      {"signature, SLH-DSA part", [&](Bytes& b) { b.back() ^= 1; }, CoreKind::Crypto, "signature verification failed"},
      {"trailing byte", [&](Bytes& b) { b.push_back(0); }, CoreKind::Format,
       integrity + "unexpected data after the trailer"},
      {"cut inside the trailer", [&](Bytes& b) { b.pop_back(); }, CoreKind::Format,
       integrity + "container is truncated"},
      {"cut inside a record", [&](Bytes& b) { b.resize(s.record_at(1) + 50); }, CoreKind::Format,
       integrity + "container is truncated"},
      {"unknown suite", [&](Bytes& b) { b[10] = 2; }, CoreKind::Crypto, "unsupported cipher suite 0x0002"},
  };
  for (const auto& c : cases) {
    auto r = verify(reader_of(mutated(c.m)), trust_for(Suite::Max));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Inspection reads the header only: a broken signature does not concern it.
  auto i = kyv_core::verify::inspect(reader_of(mutated(cases[9].m)));
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(i->header.sender_org, id("acme"));
  // 0x0004 is the suite number of a Max file, read from the prelude.
  EXPECT_EQ(i->prelude.suite, 0x0004);
}

TEST(Verify, SignatureOfAnotherFormOrMissingServiceEnvelope) {
  // A max-suite file signed by a hybrid key that the store trusts: still refused.
  Forge f;
  // Declared size and real length agree, so the signer is the only thing wrong with this file.
  f.plain = plaintext(100);
  f.declared_size = 100;
  f.signer = &keys(Suite::Hybrid).sender;
  kyv_core::trust::TrustStore t;
  // Trusting the hybrid key gets the file past the sender lookup, so the refusal has to come from
  // the signature check and not from UntrustedSender.
  t.add(id("acme"), keys(Suite::Hybrid).sender.verifying_key());
  auto r = verify(reader_of(f.build()), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "signature verification failed");

  Forge g;
  g.plain = plaintext(10);
  g.declared_size = 10;
  // The missing envelope is reported by verify() itself, before anyone tries to unwrap a share or
  // decrypt.
  g.with_service_envelope = false;
  auto m = verify(reader_of(g.build()), trust_for(Suite::Max));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "artifact is missing the required service key envelope");
}

// Changes made after verification, found by the second pass. Decrypting into a partial file
// leaves nothing behind in the output folder; into memory, never more than the good chunks.
TEST(Decrypt, ChangedAfterVerification) {
  const auto& s = sealed();
  // Verification and unwrapping run once, on the good file. Each changed copy is then decrypted
  // with this same result, as if the file had been altered between the two passes.
  auto v = verify(reader_of(s.artifact), trust_for(Suite::Max));
  ASSERT_TRUE(v.has_value());
  auto sh = shares_of(*v);
  struct Case {
    const char* what;
    Mutation m;
    std::string message;
    // Chunks reach the writer as they are authenticated, so this count shows how far decryption
    // got before it stopped.
    std::size_t written;  // plaintext bytes that reached a memory writer
  };
  const std::string integrity = "integrity verification failed: ";
  // A changed header is noticed before the first chunk, so nothing is written. Damage in record 1
  // lets only chunk 0 through, 1024 bytes, and a cut in record 2 lets two through, 2048. A
  // trailing byte is found only after all 2500 bytes are out, so output in memory must not be used
  // until decrypt reports success.
  const Case cases[] = {
      {"header byte", [&](Bytes& b) { b[16 + 22 + 6] ^= 1; }, "artifact changed between verification and decryption",
       0},
      {"second chunk byte", [&](Bytes& b) { b[s.record_at(1) + 7] ^= 1; }, "authenticated decryption failed", kChunk},
      {"chunks swapped",
       [&](Bytes& b) {
         // Records 0 and 1 are both 1045 bytes long, so the container still parses after the swap.
         // It fails at the first chunk because a chunk does not authenticate in another's
         // position.
         std::swap_ranges(b.begin() + long(s.record_at(0)), b.begin() + long(s.record_at(1)),
                          b.begin() + long(s.record_at(1)));
       },
       "authenticated decryption failed", 0},
      {"trailing byte", [&](Bytes& b) { b.push_back(1); }, integrity + "unexpected data after the trailer",
       kPlainLen},
      {"cut in the last record", [&](Bytes& b) { b.resize(s.record_at(2) + 40); }, integrity + "container is truncated",
       2 * kChunk},
  };
  for (const auto& c : cases) {
    const Bytes changed = mutated(c.m);
    kyv_format::io::MemoryWriter mem;
    auto r = v->decrypt(reader_of(changed), sh.service, sh.recipient, mem);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(mem.bytes().size(), c.written) << c.what;

    // A new folder for each case, so a count of zero proves that neither the target nor a partial
    // file was left by this run.
    TempDir dir;
    auto f = kyv_core::output::decrypt_to_file(*v, reader_of(changed), sh.service, sh.recipient, dir.path / "out.bin");
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_EQ(f.error().message(), c.message) << c.what;
    EXPECT_EQ(dir.entries(), 0u) << c.what;
  }
  // The verified artifact stays usable: the untouched file still decrypts, twice.
  for (int i = 0; i < 2; ++i) {
    kyv_format::io::MemoryWriter mem;
    ASSERT_TRUE(v->decrypt(reader_of(s.artifact), sh.service, sh.recipient, mem).has_value());
    EXPECT_TRUE(mem.bytes() == s.plain);
  }
}

// An operating-system read error on the sealed file is the container's (a verification
// error), never an I/O error: those come from the output only.
TEST(Verify, ReadErrorsOfTheSealedFileAreVerificationErrors) {
  // Serves the artifact up to a point, then fails as a failing disk does.
  class FailsAt final : public kyv_format::io::Reader {
   public:
    // Keeps a reference to the bytes, not a copy, so they must outlive the reader. Here they
    // belong to the static artifact.
    FailsAt(const Bytes& b, std::size_t at) : b_(b), at_(at) {}
    std::expected<std::size_t, kyv_format::error::IoError> read(kyv_base::MutByteView buf) override {
      // The error comes only once all bytes before at_ have been served; with at_ = 0 the very
      // first read fails.
      if (pos_ >= at_) return std::unexpected(kyv_format::error::IoError::from_errno(EIO));
      // Cuts the read short at the failure point, so the caller gets the good bytes first and the
      // error on its next call.
      const std::size_t n = std::min(buf.size(), at_ - pos_);
      std::copy_n(b_.begin() + long(pos_), n, buf.begin());
      pos_ += n;
      return n;
    }

   private:
    const Bytes& b_;
    std::size_t at_, pos_ = 0;
  };
  const auto& s = sealed();
  // The system's text is looked up at run time, so the test does not depend on how the platform
  // words EIO.
  const std::string eio = "integrity verification failed: I/O error: " + std::string(std::strerror(EIO));
  auto v = verify(reader_of(s.artifact), trust_for(Suite::Max));
  ASSERT_TRUE(v.has_value());
  auto sh = shares_of(*v);
  // The failure points fall at the very start, inside the header (20 is 4 bytes past the prelude),
  // inside the second record and inside the trailer magic, so each stage of reading meets the
  // error.
  for (std::size_t at : {std::size_t(0), std::size_t(20), s.record_at(1) + 100, s.trailer_at + 3}) {
    auto r = verify(std::make_unique<FailsAt>(s.artifact, at), trust_for(Suite::Max));
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().kind(), CoreKind::Format) << at;
    EXPECT_EQ(r.error().message(), eio) << at;

    kyv_format::io::MemoryWriter mem;
    // The second pass reads the file again and must classify a read error just as the first pass
    // does, even when some chunks have already been written.
    auto d = v->decrypt(std::make_unique<FailsAt>(s.artifact, at), sh.service, sh.recipient, mem);
    ASSERT_FALSE(d.has_value()) << at;
    EXPECT_EQ(d.error().kind(), CoreKind::Format) << at;
    EXPECT_EQ(d.error().message(), eio) << at;
  }
  // A real one: the path names a folder, which opens but cannot be read.
  TempDir dir;
  // On Linux a folder can be opened read-only and only read() fails, with EISDIR. That is why open
  // has to succeed here and the error is expected from verify.
  auto folder = kyv_format::io::FileReader::open(dir.path);
  ASSERT_TRUE(folder.has_value());
  auto r = verify(std::move(*folder), trust_for(Suite::Max));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreKind::Format);
  EXPECT_EQ(r.error().message(), "integrity verification failed: I/O error: " + std::string(std::strerror(EISDIR)));
}

TEST(Decrypt, SwappedSharesRefusedBeforeAnyPlaintext) {
  const auto& s = sealed();
  auto v = verify(reader_of(s.artifact), trust_for(Suite::Max));
  auto sh = shares_of(*v);
  kyv_format::io::MemoryWriter mem;
  // Both shares are genuine but in each other's place. The key commitment check catches this
  // before the first chunk, so the writer stays empty.
  auto r = v->decrypt(reader_of(s.artifact), sh.recipient, sh.service, mem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreKind::Crypto);
  EXPECT_EQ(r.error().message(), "key commitment does not match");
  EXPECT_TRUE(mem.bytes().empty());
  TempDir dir;
  EXPECT_FALSE(kyv_core::output::decrypt_to_file(*v, reader_of(s.artifact), sh.recipient, sh.service,
                                                 dir.path / "out.bin"));
  EXPECT_EQ(dir.entries(), 0u);
}

// A manifest that declares one byte fewer or more than the chunks hold.
TEST(Decrypt, ManifestSizeOneOff) {
  // 200 is 3 * 64 + 8, so the last chunk is the one that crosses a declared size of 199.
  const Bytes plain = plaintext(200);  // chunks of 64: 64, 64, 64, 8
  struct Case {
    std::uint64_t declared;
    std::size_t written;
  };
  // With 199 declared, 192 bytes are out and the 8-byte chunk would make 200, so it is held back.
  // With 201 declared, no chunk goes over and the missing byte shows only at the end, after all
  // 200 are written.
  for (const Case c : {Case{199, 192}, Case{201, 200}}) {
    Forge f;
    f.plain = plain;
    f.declared_size = c.declared;
    const Bytes artifact = f.build();
    kyv_format::io::MemoryWriter mem;
    auto r = open_into(Suite::Max, artifact, mem);
    ASSERT_FALSE(r.has_value()) << c.declared;
    EXPECT_EQ(r.error().message(), "plaintext length does not match the manifest") << c.declared;
    // Fewer: the chunk that crosses the size is not written. More: every chunk was.
    EXPECT_EQ(mem.bytes().size(), c.written) << c.declared;
    // Whatever was written before the refusal is still a true prefix of the plaintext.
    EXPECT_TRUE(std::equal(mem.bytes().begin(), mem.bytes().end(), plain.begin()));

    // The false size is covered by a valid signature, so verification passes and only decryption
    // can find the mismatch.
    auto v = verify(reader_of(artifact), trust_for(Suite::Max));
    auto sh = shares_of(*v);
    TempDir dir;
    EXPECT_FALSE(kyv_core::output::decrypt_to_file(*v, reader_of(artifact), sh.service, sh.recipient,
                                                   dir.path / "out.bin"));
    EXPECT_EQ(dir.entries(), 0u);
  }
}

TEST(Decrypt, BoundedBufferAndFileOutputs) {
  const auto& s = sealed();
  auto v = verify(reader_of(s.artifact), trust_for(Suite::Max));
  auto sh = shares_of(*v);

  // The limit is inclusive: output of exactly kPlainLen bytes fits.
  kyv_core::Bounded exact(kPlainLen);
  auto ok = v->decrypt(reader_of(s.artifact), sh.service, sh.recipient, exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->files.at(0).name, "report.pdf");
  EXPECT_TRUE(std::equal(exact.bytes().begin(), exact.bytes().end(), s.plain.begin(), s.plain.end()));

  // One byte short: the last chunk does not fit and nothing of it is appended.
  kyv_core::Bounded small(kPlainLen - 1);
  auto r = v->decrypt(reader_of(s.artifact), sh.service, sh.recipient, small);
  ASSERT_FALSE(r.has_value());
  // A full buffer is a failure of the output, hence Io, unlike read errors of the sealed file,
  // which are reported as Format.
  EXPECT_EQ(r.error().kind(), CoreKind::Io);
  EXPECT_EQ(r.error().message(), "I/O error: larger than the file says");
  EXPECT_EQ(small.size(), 2 * kChunk);

  TempDir dir;
  const auto target = dir.path / "report.pdf";
  ASSERT_TRUE(kyv_core::output::decrypt_to_file(*v, reader_of(s.artifact), sh.service, sh.recipient, target));
  std::ifstream in(target, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == s.plain);
  // Exactly mode 0600: the decrypted file must carry no group or other permissions.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An existing file is never replaced, and no partial file stays behind.
  auto again = kyv_core::output::decrypt_to_file(*v, reader_of(s.artifact), sh.service, sh.recipient, target);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreKind::Io);
  // The one entry is the file from the first call.
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(UnwrapEnvelope, RolesAndKeys) {
  const auto& s = sealed();
  const auto& k = keys(Suite::Max);
  auto i = kyv_core::verify::inspect(reader_of(s.artifact));
  ASSERT_TRUE(i.has_value());
  const auto& h = i->header;
  using kyv_core::verify::unwrap_envelope;

  // The artifact does have a recipient envelope, just not for this key, so the error is a mismatch
  // and not a missing envelope.
  auto wrong_recipient = unwrap_envelope(h, EnvelopeRole::Recipient, k.extra1);
  ASSERT_FALSE(wrong_recipient.has_value());
  EXPECT_EQ(wrong_recipient.error().message(), "key does not match the recipient organization key envelope");
  auto wrong_service = unwrap_envelope(h, EnvelopeRole::Service, k.recipient);
  EXPECT_EQ(wrong_service.error().message(), "key does not match the service key envelope");

  // Works on a copy of the header, so h keeps its envelopes for the cases that follow.
  auto no_recipients = h;
  std::erase_if(no_recipients.key_envelopes, [](const auto& e) { return e.role == EnvelopeRole::Recipient; });
  EXPECT_EQ(unwrap_envelope(no_recipients, EnvelopeRole::Recipient, k.recipient).error().message(),
            "artifact is missing the required recipient organization key envelope");
  auto no_service = h;
  std::erase_if(no_service.key_envelopes, [](const auto& e) { return e.role == EnvelopeRole::Service; });
  EXPECT_EQ(unwrap_envelope(no_service, EnvelopeRole::Service, k.service).error().message(),
            "artifact is missing the required service key envelope");

  // An envelope whose ciphertext was changed does not open.
  auto bad = h;
  // Index 1 must be the recipient's envelope. It is still matched to the key, so the error comes
  // from opening it and not from the lookup.
  bad.key_envelopes[1].ciphertext[0] ^= 1;
  auto r = unwrap_envelope(bad, EnvelopeRole::Recipient, k.recipient);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "key share could not be unwrapped");
}

