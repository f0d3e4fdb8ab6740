// The pipelined chunk loops against the single-threaded ones: for every thread count and ring
// shape the same records reach the sink, the same plaintext reaches the output, and a failure
// at any point gives the same error with the same bytes written before it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <span>

#include "../src/pipeline.hpp"
#include "engine_fixture.hpp"

using namespace fx;
using kyv_core::detail::Shape;
using kyv_format::error::IoError;

namespace {

// Hands out `piece` bytes per read and fails once `fail_at` bytes are out.
class Source final : public kyv_format::io::Reader {
 public:
  Source(Bytes data, std::size_t piece, std::size_t fail_at) : data_(std::move(data)), piece_(piece), fail_(fail_at) {}
  std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override {
    if (pos_ >= fail_ && pos_ < data_.size()) return std::unexpected(IoError::from_errno(EIO));
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_, fail_ - pos_});
    std::copy_n(data_.begin() + long(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t piece_, pos_ = 0, fail_;
};

// Keeps what it is given up to `cap` bytes; a write beyond fails and keeps nothing of it.
class Sink final : public kyv_format::io::Writer {
 public:
  Sink(Bytes& out, std::size_t cap) : out_(out), cap_(cap) {}
  std::expected<void, IoError> write_all(ByteView d) override {
    if (out_.size() + d.size() > cap_) return std::unexpected(IoError::from_errno(ENOSPC));
    out_.insert(out_.end(), d.begin(), d.end());
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  Bytes& out_;
  std::size_t cap_;
};

constexpr std::size_t kNever = std::size_t(-1);

struct Outcome {
  Bytes out;
  std::string error;  // empty on success
  std::uint64_t total = 0;
  Bytes commitment;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.out.size() << " bytes, total " << o.total << ", error \"" << o.error << "\"";
  }
};

kyv_format::header::Header header_with_chunk(std::uint32_t chunk) {
  SealOptions o;
  o.chunk_size = chunk;
  return kyv_format::container::Reader::new_(reader_of(seal(Suite::Classical, {}, std::move(o))))->header();
}

Outcome finished(Outcome o, const std::expected<std::uint64_t, CoreError>& total,
                 kyv_crypto::transcript::PayloadHasher& payload) {
  if (!total) {
    o.error = total.error().message();
    return o;
  }
  o.total = *total;
  o.commitment = payload.finalize().commitment;
  return o;
}

struct World {
  kyv_format::header::Header header;
  kyv_crypto::schedule::ArtifactKeys keys =
      kyv_crypto::schedule::ArtifactKeys::derive(Suite::Classical, {}, kyv_crypto::schedule::Share::random(),
                                                 kyv_crypto::schedule::Share::random());
  kyv_crypto::transcript::HeaderHash hh = kyv_crypto::transcript::header_hash(Suite::Classical, Bytes{1, 2, 3});

  explicit World(std::uint32_t chunk) : header(header_with_chunk(chunk)) {}

  Outcome seal(unsigned threads, std::optional<Shape> shape, const Bytes& plain, std::size_t piece,
               std::size_t fail_read = kNever, std::size_t sink_cap = kNever, std::uint64_t limit = kNever) const {
    Outcome o;
    kyv_base::Workers workers(threads);
    auto w = kyv_format::container::Writer::new_(std::make_unique<Sink>(o.out, sink_cap), 0x0001, header);
    if (!w) return {o.out, w.error().message()};
    kyv_crypto::stream::StreamEncryptor enc(keys, header.nonce_prefix, hh);
    kyv_crypto::transcript::PayloadHasher payload(Suite::Classical, hh);
    Source src(plain, piece, fail_read);
    return finished(std::move(o), kyv_core::detail::seal_chunks(&workers, src, *w, enc, payload, header.chunk_size,
                                                                limit, shape),
                    payload);
  }

  Outcome open(unsigned threads, std::optional<Shape> shape, const Bytes& artifact, std::uint64_t limit,
               std::size_t out_cap = kNever) const {
    Outcome o;
    auto r = kyv_format::container::Reader::new_(reader_of(artifact));
    if (!r) return {{}, r.error().message()};
    kyv_crypto::stream::StreamDecryptor dec(keys, header.nonce_prefix, hh);
    kyv_crypto::transcript::PayloadHasher payload(Suite::Classical, hh);
    Sink out(o.out, out_cap);
    return finished(std::move(o), kyv_core::detail::decrypt_chunks(threads, *r, dec, payload, limit, out, shape),
                    payload);
  }

  Outcome hash(unsigned threads, std::optional<Shape> shape, const Bytes& artifact) const {
    Outcome o;
    auto r = kyv_format::container::Reader::new_(reader_of(artifact));
    if (!r) return {{}, r.error().message()};
    kyv_crypto::transcript::PayloadHasher payload(Suite::Classical, hh);
    if (auto h = kyv_core::detail::hash_chunks(threads, *r, payload, shape); !h) o.error = h.error().message();
    o.commitment = payload.finalize().commitment;
    return o;
  }
};

// Small rings so that a few KiB wrap around them many times, and the shape of real use.
const std::optional<Shape> kShapes[] = {Shape{1, 2}, Shape{3, 2}, Shape{4, 5}, std::nullopt};
constexpr unsigned kThreads[] = {2, 3, 4};

}  // namespace

TEST(Pipeline, SealingWritesTheSameRecords) {
  struct Case {
    std::uint32_t chunk;
    std::size_t size, piece, fail_read, sink_cap;
    const char* error;
    std::uint64_t limit = kNever;
  };
  const Case cases[] = {
      {64, 0, 1000, kNever, kNever, ""},
      {64, 64, 1000, kNever, kNever, ""},                   // one full final chunk
      {64, 64 * 24, 7, kNever, kNever, ""},                 // an exact multiple, read in small pieces
      {100, 2537, 1000, kNever, kNever, ""},
      {64, 64 * 30 + 5, 64, 64 * 13, kNever, "I/O error: Input/output error"},  // read fails mid-way
      {64, 64 * 30 + 5, 64, 64 * 30, kNever, "I/O error: Input/output error"},  // fails reading the last
      {64, 2000, 1000, 0, kNever, "I/O error: Input/output error"},             // fails at once
      {64, 64 * 30, 1000, kNever, 3000, "integrity verification failed: I/O error: No space left on device"},
      {64, 64 * 30, 1000, kNever, kNever, "plaintext length does not match the manifest", 64 * 20 + 3},
      {64, 64 * 30, 1000, kNever, kNever, "plaintext length does not match the manifest", 64 * 30 - 1},
  };
  for (const auto& c : cases) {
    const World w(c.chunk);
    const Bytes plain = plaintext(c.size, 5);
    const Outcome serial = w.seal(1, std::nullopt, plain, c.piece, c.fail_read, c.sink_cap, c.limit);
    EXPECT_EQ(serial.error, c.error) << c.size;
    if (serial.error.empty()) {
      EXPECT_EQ(serial.total, c.size);
    }
    for (unsigned t : kThreads)
      for (const auto& shape : kShapes)
        EXPECT_EQ(w.seal(t, shape, plain, c.piece, c.fail_read, c.sink_cap, c.limit), serial)
            << c.size << " bytes, threads " << t << ", " << (shape ? shape->per_item : 0);
  }
}

TEST(Pipeline, OpeningWritesTheSamePlaintext) {
  const World w(64);
  const Bytes plain = plaintext(64 * 40 + 9, 6);
  const Outcome sealed = w.seal(1, std::nullopt, plain, 1000);
  ASSERT_EQ(sealed.error, "");
  const std::size_t header_end = sealed.out.size() - 40 * (5 + 80) - (5 + 25);
  auto record = [&](std::size_t i) { return header_end + i * (5 + 80); };
  auto changed = [&](auto&& f) {
    Bytes b = sealed.out;
    f(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes artifact;
    std::uint64_t limit;
    std::size_t out_cap;
    std::string error;
  };
  const std::string integrity = "integrity verification failed: ";
  const Case cases[] = {
      {"whole", sealed.out, plain.size(), kNever, ""},
      {"chunk 17 changed", changed([&](Bytes& b) { b[record(17) + 9] ^= 1; }), plain.size(), kNever,
       "authenticated decryption failed"},
      {"chunk 3 cut short", changed([&](Bytes& b) { b.resize(record(3) + 30); }), plain.size(), kNever,
       integrity + "container is truncated"},
      {"flag of chunk 30", changed([&](Bytes& b) { b[record(30)] = 7; }), plain.size(), kNever,
       integrity + "malformed chunk flag"},
      {"limit crossed in chunk 22", sealed.out, 64 * 22 + 10, kNever, "plaintext length does not match the manifest"},
      {"output full in chunk 35", sealed.out, plain.size(), 64 * 35 + 1, "I/O error: No space left on device"},
  };
  for (const auto& c : cases) {
    const Outcome serial = w.open(1, std::nullopt, c.artifact, c.limit, c.out_cap);
    EXPECT_EQ(serial.error, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(serial.out, plain);
      EXPECT_EQ(serial.commitment, sealed.commitment);
    }
    const Outcome verified = w.hash(1, std::nullopt, c.artifact);
    for (unsigned t : kThreads)
      for (const auto& shape : kShapes) {
        EXPECT_EQ(w.open(t, shape, c.artifact, c.limit, c.out_cap), serial) << c.what << ", threads " << t;
        EXPECT_EQ(w.hash(t, shape, c.artifact), verified) << c.what << ", threads " << t;
      }
  }
}

// The whole roads on several threads: pack, verify and decrypt agree with the single-threaded
// ones on what they accept (every thread count, chunk sizes that batch differently).
TEST(Pipeline, SealAndOpenOnEveryThreadCount) {
  for (unsigned threads : {1u, 2u, 3u, 4u, 6u})
    for (std::uint32_t chunk : {64u, 4096u, 1u << 20}) {
      const Bytes plain = plaintext(std::size_t(3) * chunk + 17, std::uint8_t(threads));
      SealOptions o;
      o.chunk_size = chunk;
      auto req = request(Suite::Hybrid, plain.size(), o);
      req.threads = threads;
      Bytes artifact;
      ASSERT_TRUE(kyv_core::pack::pack(req, reader_of(plain), std::make_unique<VecSink>(artifact)).has_value());
      auto v = kyv_core::verify::verify(reader_of(artifact), trust_for(Suite::Hybrid), threads);
      ASSERT_TRUE(v.has_value()) << threads << "/" << chunk;
      const auto& k = keys(Suite::Hybrid);
      auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, k.service);
      auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, k.recipient);
      kyv_format::io::MemoryWriter out;
      ASSERT_TRUE(v->decrypt(reader_of(artifact), *a, *b, out, threads).has_value()) << threads << "/" << chunk;
      EXPECT_TRUE(out.bytes() == plain) << threads << "/" << chunk;
    }
}

namespace {

// Compares what it is given with the expected plaintext as it comes, so that large files need
// no second copy.
class Matches final : public kyv_format::io::Writer {
 public:
  explicit Matches(ByteView want) : want_(want) {}
  std::expected<void, IoError> write_all(ByteView d) override {
    if (at_ + d.size() > want_.size() || (!d.empty() && std::memcmp(d.data(), want_.data() + at_, d.size()) != 0))
      same_ = false;
    at_ += d.size();
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  bool whole() const { return same_ && at_ == want_.size(); }

 private:
  ByteView want_;
  std::size_t at_ = 0;
  bool same_ = true;
};

}  // namespace

// Sizes at the edges of a chunk and at the edges of the engine's own choice of threads, for
// each chunk size: every file verifies and opens to its input. The engine's choice (0) depends
// on the size: payloads from 2 MiB seal and open on threads, and verification hashes the first
// 2 MiB of ciphertext on the caller's thread and hands the rest on, so its edges are where the
// final record carries the ciphertext past that (for 64 KiB chunks 2 MiB - 512 to 2 MiB, for
// 16 MiB chunks every one-record payload from 2 MiB - 16). Those rows run on the engine's
// choice. Fixed counts run the same code at every size; what differs is where a chunk ends and
// how the ring wraps, so the chunk edges and 64 MiB + 3 verify on every count, and where that
// is cheap (small files of small chunks) they are sealed and opened on every count too; a
// 16 MiB chunk costs 48 MiB of buffers a pass, and opening on fixed counts is compared with
// the single thread above. 64 MiB of 64-byte chunks is left out: a million records cost
// seconds a pass, and the ring wraps alike in the larger chunk sizes.
class SizeEdges : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SizeEdges, VerifyAndOpenOnEveryThreadCount) {
  constexpr std::size_t MiB = std::size_t(1) << 20;
  constexpr unsigned every[] = {0, 1, 2, 4}, engine[] = {0};
  const std::uint32_t chunk = GetParam();
  // The first and the last payload whose final record crosses the part hashed on the
  // caller's thread.
  const std::size_t record = chunk + kyv_format::container::kTagLen;
  const std::size_t before = (kyv_core::detail::kPipelineFrom - 1) / record;  // whole records below it
  const std::size_t rest = kyv_core::detail::kPipelineFrom - before * record;  // 1 to one record
  const std::size_t first = before * chunk + std::max<std::size_t>(rest, 16) - 16, last = (before + 1) * chunk;

  std::map<std::size_t, bool> rows;  // size -> verified on every count
  for (std::size_t size : {first - 1, first, last, last + 1, 2 * MiB - 1, 2 * MiB}) rows[size] = false;
  const std::size_t c = chunk;
  for (std::size_t size : {std::size_t(0), std::size_t(1), c - 1, c, c + 1}) rows[size] = true;
  if (chunk > 64) rows[64 * MiB + 3] = true;

  const Bytes all = plaintext(rows.rbegin()->first, 9);
  const auto& k = keys(Suite::Classical);
  const auto trust = trust_for(Suite::Classical);
  for (const auto& [size, on_every] : rows) {
    const ByteView plain(all.data(), size);
    const std::span<const unsigned> verified_on = on_every ? std::span<const unsigned>(every) : engine;
    const std::span<const unsigned> sealed_on = on_every && chunk < MiB && size < MiB ? verified_on : engine;
    for (unsigned sealing : sealed_on) {
      SCOPED_TRACE(testing::Message() << size << " bytes, sealed on " << sealing);
      SealOptions o;
      o.chunk_size = chunk;
      auto req = request(Suite::Classical, size, o);
      req.threads = sealing;
      Bytes artifact;
      artifact.reserve(size + (size / chunk + 1) * (kyv_format::container::kRecordPrefixLen + 16) + 4096);
      auto packed = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::ViewReader>(plain),
                                         std::make_unique<VecSink>(artifact));
      ASSERT_TRUE(packed.has_value()) << packed.error().message();
      EXPECT_EQ(packed->plaintext_len, size);
      for (unsigned threads : verified_on) {
        auto v = kyv_core::verify::verify(std::make_unique<kyv_format::io::ViewReader>(artifact), trust, threads);
        ASSERT_TRUE(v.has_value()) << "verified on " << threads << ": " << v.error().message();
        if (std::ranges::find(sealed_on, threads) == sealed_on.end()) continue;
        auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, k.service);
        auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, k.recipient);
        Matches out(plain);
        auto m = v->decrypt(std::make_unique<kyv_format::io::ViewReader>(artifact), *a, *b, out, threads);
        ASSERT_TRUE(m.has_value()) << "opened on " << threads << ": " << m.error().message();
        EXPECT_TRUE(out.whole()) << "opened on " << threads;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, SizeEdges, ::testing::Values(64u, 65'536u, 16u << 20),
                         [](const auto& p) { return std::to_string(p.param); });
