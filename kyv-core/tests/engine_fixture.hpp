/*
 * Gives engine tests short routes for sealing an artifact, opening it again and building one that
 * the normal packer would not make. Sealing fills a request from fixed keys and names, feeds the
 * plaintext through a reader and collects the output in a byte buffer. Opening uses the same
 * suite's keys and a trust store with the matching sender, so a round trip needs just the suite
 * and the bytes. Forge assembles an artifact step by step from the lower-level parts, with fields
 * a test can set to disagree.
 */
#pragma once
// Sealing and opening helpers for the engine tests, on the fixed test keys.
#include <functional>
#include <optional>
#include <vector>
#include "kyv_core/bounded.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/envelope.hpp"
#include "kyv_crypto/random.hpp"
#include "kyv_crypto/stream.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_format/container.hpp"
#include "kyv_testing/engine_keys.hpp"

namespace fx {

using kyv_base::Bytes;
using kyv_base::ByteView;
using kyv_core::error::CoreError;
using kyv_crypto::suite::Suite;
using kyv_format::header::EnvelopeRole;
using kyv_format::ident::Identifier;
using CoreKind = CoreError::Kind;

inline const kyv_testing::SuiteKeys& keys(Suite s) { return kyv_testing::suite_keys(static_cast<int>(s)); }
inline Identifier id(std::string_view s) { return Identifier::literal(s); }

// Repeatable pseudo-random bytes: the same salt gives the same sequence, and a shorter result is a
// prefix of a longer one.
inline Bytes plaintext(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  // The shift-and-xor generator would stay at zero forever if it started there; no 8-bit salt
  // brings this sum to zero.
  std::uint32_t x = 0x9e3779b9u + salt;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = std::uint8_t(x);
  }
  return b;
}

// Writes into a buffer the test keeps (pack releases its sink before returning).
class VecSink final : public kyv_format::io::Writer {
 public:
  // Keeps a reference, so the buffer must outlive the sink.
  explicit VecSink(Bytes& out) : out_(out) {}
  std::expected<void, kyv_format::error::IoError> write_all(ByteView d) override {
    out_.insert(out_.end(), d.begin(), d.end());
    return {};
  }
  std::expected<void, kyv_format::error::IoError> flush() override { return {}; }

 private:
  Bytes& out_;
};

// Hands out at most `piece` bytes per read.
class PieceReader final : public kyv_format::io::Reader {
 public:
  PieceReader(Bytes data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  // Every second call reports an interruption and consumes nothing, so a consumer has to retry to
  // get all the data. Ten bytes in pieces of four arrive as 4, interrupted, 4, interrupted, 2,
  // interrupted, then 0 for the end, given a large enough buffer.
  std::expected<std::size_t, kyv_format::error::IoError> read(kyv_base::MutByteView buf) override {
    if (interrupt_next_) {
      interrupt_next_ = false;
      return std::unexpected(kyv_format::error::IoError::interrupted());
    }
    interrupt_next_ = true;
    // The position never passes the end, so the subtraction cannot wrap. A piece size of 0 would
    // look like the end of the data at once.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + long(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t piece_, pos_ = 0;
  bool interrupt_next_ = false;
};

// Copies the bytes, so the reader does not depend on the view's lifetime.
inline std::unique_ptr<kyv_format::io::Reader> reader_of(ByteView b) {
  return std::make_unique<kyv_format::io::MemoryReader>(Bytes(b.begin(), b.end()));
}

// The owned source makes this type move-only, which is why seal has to move its options on to
// try_seal.
struct SealOptions {
  std::size_t extras = 0;  // further recipients (0 to 2)
  bool view_only = false;
  std::optional<std::uint32_t> chunk_size;
  std::optional<std::uint64_t> declared_size;  // manifest size, when not the plaintext's
  std::unique_ptr<kyv_format::io::Reader> source;  // instead of a memory reader
};

// Leaves the source in the options alone. The size counts only when declared_size is empty, and
// more than two extras act like two.
inline kyv_core::pack::PackRequest request(Suite s, std::uint64_t size, const SealOptions& o) {
  const auto& k = keys(s);
  std::vector<kyv_core::pack::ExtraRecipient> extras;
  if (o.extras > 0) extras.push_back({id("initech"), k.extra1.public_key()});
  if (o.extras > 1) extras.push_back({id("umbrella"), k.extra2.public_key()});
  return kyv_core::pack::PackRequest{
      .suite = s,
      .signing_key = k.sender,
      .recipient_key = k.recipient.public_key(),
      .service_key = k.service.public_key(),
      .extra_recipients = std::move(extras),
      .manifest = kyv_core::manifest::Manifest::single_file("report.pdf", o.declared_size.value_or(size)),
      .sender_org = id("acme"),
      .recipient_org = id("globex"),
      .service_id = id("kyv.example"),
      .policy_ref = id("default"),
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .chunk_size = o.chunk_size,
      .view_only = o.view_only,
  };
}

[[nodiscard]]
inline std::expected<std::pair<Bytes, kyv_core::pack::PackSummary>, CoreError> try_seal(Suite s, ByteView plain,
                                                                                        SealOptions o = {}) {
  // The sink writes into this local buffer, so it is moved into the result only after pack has
  // returned.
  Bytes out;
  auto src = o.source ? std::move(o.source) : reader_of(plain);
  // The size comes from plain even when another source supplies the bytes. A test with its own
  // source should pass a plain of equal length or set declared_size, unless it wants a mismatch.
  auto r = kyv_core::pack::pack(request(s, plain.size(), o), std::move(src), std::make_unique<VecSink>(out));
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(out), *r};
}

// For tests that expect success: a failure is recorded without ending the test, and the caller
// carries on with an empty artifact.
inline Bytes seal(Suite s, ByteView plain, SealOptions o = {}) {
  auto r = try_seal(s, plain, std::move(o));
  if (!r) {
    ADD_FAILURE() << "seal: " << r.error().message();
    return {};
  }
  return std::move(r->first);
}

inline kyv_core::trust::TrustStore trust_for(Suite s) {
  kyv_core::trust::TrustStore t;
  // The name and key must match the sender that request and Forge use, or artifacts they make
  // would not belong to a listed sender.
  t.add(id("acme"), keys(s).sender.verifying_key());
  return t;
}

// The whole opening road: verify, unwrap both envelopes, decrypt into `out`.
[[nodiscard]] inline std::expected<kyv_core::manifest::Manifest, CoreError> open_into(
    Suite s, ByteView artifact, kyv_format::io::Writer& out,
    const kyv_crypto::keys::KemSecretKey* recipient_key = nullptr) {
  // Verification and decryption each read the artifact from its start, so each gets a fresh
  // reader. The output is handed over only in the last step, which means a failed verification or
  // unwrap leaves it untouched.
  auto v = kyv_core::verify::verify(reader_of(artifact), trust_for(s));
  if (!v) return std::unexpected(v.error());
  auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, keys(s).service);
  if (!a) return std::unexpected(a.error());
  // A test can pass another key here to see how opening behaves with the wrong recipient; null
  // selects the suite's own.
  auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient,
                                             recipient_key ? *recipient_key : keys(s).recipient);
  if (!b) return std::unexpected(b.error());
  return v->decrypt(reader_of(artifact), *a, *b, out);
}

[[nodiscard]] inline std::expected<Bytes, CoreError> open(Suite s, ByteView artifact,
                                            const kyv_crypto::keys::KemSecretKey* recipient_key = nullptr) {
  kyv_format::io::MemoryWriter out;
  auto m = open_into(s, artifact, out, recipient_key);
  // On failure whatever was already written to the memory writer is dropped with it.
  if (!m) return std::unexpected(m.error());
  return out.take();
}

// Builds an artifact from the parts, with what pack would refuse: a manifest whose size does
// not match, envelopes left out, a signing key of another form.
struct Forge {
  Suite suite = Suite::Max;
  Bytes plain;
  // Goes into the manifest unchecked against plain, so a consistent artifact needs this set to the
  // plaintext's length.
  std::uint64_t declared_size = 0;
  // Must be above zero when plain is not empty, because the chunk loop advances by at most this
  // much.
  std::uint32_t chunk_size = 64;
  bool with_service_envelope = true;
  const kyv_crypto::keys::SigningKey* signer = nullptr;

  // Identifier, nonce prefix and shares are drawn anew, so two builds of the same Forge differ.
  // The order is fixed by what depends on what: the shares give the keys, the written header gives
  // the hash, and that hash feeds the encryption, the payload digest and the signature.
  Bytes build() const {
    namespace c = kyv_crypto;
    const auto& k = keys(suite);
    const auto& sk = signer ? *signer : k.sender;
    const auto aid = c::random_bytes<16>();
    const auto prefix = c::random_bytes<7>();
    auto a = c::schedule::Share::random(), b = c::schedule::Share::random();
    auto ak = c::schedule::ArtifactKeys::derive(suite, aid, a, b);
    const auto sender_id = sk.verifying_key().key_id();
    const auto sender = id("acme"), recipient = id("globex"), service = id("kyv.example");
    c::envelope::EnvelopeContext ctx{aid, sender, sender_id, recipient, service};
    std::vector<kyv_format::header::KeyEnvelope> envs;
    auto add = [&](EnvelopeRole role, const c::keys::KemSecretKey& key, const c::schedule::Share& sh) {
      auto e = *c::envelope::seal_share(suite, role, key.public_key(), ctx, sh);
      envs.push_back({role, key.public_key().key_id(), e.encapsulated_key, e.ciphertext});
    };
    // Leaving this envelope out does not change the keys, which still derive from both shares; the
    // artifact simply lacks its wrapped copy of the first one.
    if (with_service_envelope) add(EnvelopeRole::Service, k.service, a);
    add(EnvelopeRole::Recipient, k.recipient, b);
    auto mbytes = *kyv_core::manifest::Manifest::single_file("forged.bin", declared_size).to_bytes();
    std::array<std::uint8_t, 32> commitment;
    std::copy(ak.commitment().begin(), ak.commitment().end(), commitment.begin());
    kyv_format::header::Header h{
        .artifact_id = aid,
        .created_at = 1700000000,
        .expires_at = std::nullopt,
        .sender_org = sender,
        .sender_key_id = sender_id,
        .recipient_org = recipient,
        .recipients = {},
        .service_id = service,
        .policy_ref = id("default"),
        .chunk_size = chunk_size,
        .nonce_prefix = prefix,
        .key_commitment = commitment,
        .envelope_layout = suite == Suite::Classical ? kyv_format::header::EnvelopeLayout::V1
                                                     : kyv_format::header::EnvelopeLayout::V2,
        .key_envelopes = std::move(envs),
        .encrypted_manifest = *c::transcript::seal_manifest(ak, aid, mbytes),
        .view_only = false,
        .unknown_fields = {},
    };
    Bytes out;
    auto w = kyv_format::container::Writer::new_(std::make_unique<VecSink>(out), c::suite::suite_id(suite), h);
    if (!w) {
      ADD_FAILURE() << w.error().message();
      return {};
    }
    // Hashes the header bytes as the writer produced them, so the writer has to exist first.
    auto hh = c::transcript::header_hash(suite, w->header_region());
    c::stream::StreamEncryptor enc(ak, prefix, hh);
    c::transcript::PayloadHasher ph(suite, hh);
    std::size_t off = 0;
    do {
      // The test comes after the body, so an empty plaintext still produces one final chunk of
      // length 0. With chunks of 64, 130 bytes split into 64, 64 and 2, while 128 bytes end on the
      // second full chunk with no empty one after it.
      std::size_t n = std::min<std::size_t>(chunk_size, plain.size() - off);
      bool fin = off + n == plain.size();
      auto ct = *enc.encrypt_chunk(ByteView(plain).subspan(off, n), fin);
      // The chunk is written first because the digest takes what write_chunk returns together with
      // the ciphertext.
      ph.update(*w->write_chunk(fin, ct), ct);
      off += n;
      if (fin) break;
    } while (true);
    auto d = ph.finalize();
    // Sign the message directly so that a key of the wrong form can sign too.
    auto sig = *sk.sign_raw(c::transcript::signature_message(suite, hh, d.count, d.commitment), false);
    kyv_format::container::Trailer t{d.count, d.commitment, c::suite::trailer_sig_alg(suite), sig};
    // A failure here is recorded, but the bytes written so far are still returned.
    if (auto f = std::move(*w).finish(t); !f) ADD_FAILURE() << f.error().message();
    return out;
  }
};

}  // namespace fx
