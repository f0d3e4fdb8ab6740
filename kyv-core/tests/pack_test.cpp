// Sealing: sizes, recipients, view-only, chunking and the refusals before and after writing.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

using namespace fx;
using kyv_format::container::ChunkInfo;

namespace {

// Seals plaintext through the fixture's helpers or by calling pack directly, then checks what came
// out by reading the artifact back. For artifacts that sealed, layout_of walks the container once
// and gathers prelude, header, record list and trailer count into a Layout, so a test can compare
// the count the trailer claims with the records really present. The open calls then show that the
// contents survive as well as the structure. The refusal tests mostly hand pack a sink over a
// local buffer, which stays readable after pack fails and shows how much was written before the
// error.
struct Layout {
  kyv_format::header::Prelude prelude;
  kyv_format::header::Header header;
  std::vector<ChunkInfo> records;
  std::uint64_t trailer_count;
};

// Reads in container order: prelude and header are copied out first, then every record is drained,
// and only then does finish() use up the reader and give the trailer.
Layout layout_of(const Bytes& artifact) {
  auto r = kyv_format::container::Reader::new_(reader_of(artifact));
  EXPECT_TRUE(r.has_value());
  Layout l{r->prelude(), r->header(), {}, 0};
  // Scratch space for record bodies, reused for each record and never looked at here. next_chunk
  // returns an expected around an optional: the outer star in the loop unwraps the expected, and
  // an empty optional ends the loop.
  Bytes buf;
  while (auto c = *r->next_chunk(buf)) l.records.push_back(*c);
  auto fin = std::move(*r).finish();
  EXPECT_TRUE(fin.has_value());
  l.trailer_count = fin->trailer.chunk_count;
  return l;
}

// name_of uses the enumerator's value as an index into its name table, so a new or moved
// enumerator needs the same change there.
enum class Config { Single, TwoMore, ViewOnly };

struct SizeCase {
  std::size_t size;
  Config config;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << " bytes, config " << int(c.config); }
};

// GoogleTest needs names that are unique within the suite and made of letters, digits and
// underscores. Size and configuration together give that, as in 65536_TwoMore.
std::string name_of(const testing::TestParamInfo<SizeCase>& p) {
  static const char* kNames[] = {"Single", "TwoMore", "ViewOnly"};
  return std::to_string(p.param.size) + "_" + kNames[int(p.param.config)];
}

class SealSizes : public testing::TestWithParam<SizeCase> {};

// Every size seals to the service and the recipient (and to two more recipients, or as
// view-only), verifies, and opens with the shares from the envelopes, byte for byte.
TEST_P(SealSizes, RoundTrip) {
  const auto [size, config] = GetParam();
  // The second argument is the size modulo 256: 65535 gives 255, while 65536 and 0 both give 0.
  const Bytes plain = plaintext(size, std::uint8_t(size));
  SealOptions o;
  o.extras = config == Config::TwoMore ? 2 : 0;
  o.view_only = config == Config::ViewOnly;
  auto sealed = try_seal(Suite::Max, plain, std::move(o));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  const auto& [artifact, summary] = *sealed;

  // Division rounded up, with empty input as the exception because it still takes one record.
  // 65535 and 65536 give 1, 65537 gives 131072 / 65536 = 2, and 10 MiB gives 160.
  const std::size_t expect_chunks = size == 0 ? 1 : (size + 65535) / 65536;
  EXPECT_EQ(summary.chunks, expect_chunks);
  EXPECT_EQ(summary.plaintext_len, size);
  auto l = layout_of(artifact);
  EXPECT_EQ(l.prelude.suite, 0x0004);
  EXPECT_EQ(l.prelude.minor, config == Config::ViewOnly ? 4 : 3);
  EXPECT_EQ(l.header.view_only, config == Config::ViewOnly);
  EXPECT_EQ(l.header.artifact_id, summary.artifact_id);
  EXPECT_EQ(l.records.size(), expect_chunks);
  EXPECT_EQ(l.trailer_count, expect_chunks);
  // The final record holds what the full chunks before it left over, plus 16 bytes. Size 65537
  // leaves 1 byte and gives 17, size 65536 gives 65552, and size 0 gives 16.
  EXPECT_EQ(l.records.back().len, size - (expect_chunks - 1) * 65536 + 16);

  const auto& k = keys(Suite::Max);
  if (config == Config::TwoMore) {
    // Two envelopes are there in every configuration and each further recipient adds one, starting
    // at index 2 in the order given. The assertion has to stop the test on a wrong count, since
    // the lines below index up to 3.
    ASSERT_EQ(l.header.key_envelopes.size(), 4u);
    EXPECT_EQ(l.header.key_envelopes[0].role, EnvelopeRole::Service);
    EXPECT_EQ(l.header.key_envelopes[2].key_id, k.extra1.public_key().key_id());
    EXPECT_EQ(l.header.key_envelopes[3].key_id, k.extra2.public_key().key_id());
    const std::vector<Identifier> want = {id("globex"), id("initech"), id("umbrella")};
    EXPECT_EQ(l.header.recipients, want);
  } else {
    // A single recipient gets an envelope but is not named in the header's recipient list, which
    // is filled only when there are further recipients.
    EXPECT_EQ(l.header.key_envelopes.size(), 2u);
    EXPECT_TRUE(l.header.recipients.empty());
  }

  auto opened = open(Suite::Max, artifact);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(*opened == plain);
  if (config == Config::TwoMore) {
    // Each further recipient's own key opens the same recipient share.
    for (const auto* extra : {&k.extra1, &k.extra2}) {
      auto other = open(Suite::Max, artifact, extra);
      ASSERT_TRUE(other.has_value()) << other.error().message();
      EXPECT_TRUE(*other == plain);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Max, SealSizes,
                         testing::ValuesIn([] {
                           // Crosses six sizes with three configurations, 18 cases in all. The
                           // sizes are empty, one byte, one below, at and above the 65536-byte
                           // chunk, and 10 MiB for a long run of records.
                           std::vector<SizeCase> v;
                           for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(65535),
                                                 std::size_t(65536), std::size_t(65537), std::size_t(10) << 20})
                             for (Config c : {Config::Single, Config::TwoMore, Config::ViewOnly}) v.push_back({n, c});
                           return v;
                         }()),
                         name_of);

// Suites 0x0001 and 0x0003 are only read in production; test code seals them with loaded keys.
TEST(Seal, OlderSuitesRoundTrip) {
  for (Suite s : {Suite::Classical, Suite::Hybrid}) {
    SCOPED_TRACE(kyv_crypto::suite::suite_id(s));
    // Longer than the 65536-byte default that RoundTrip checks, so the older suites have to handle
    // more than one record too.
    const Bytes plain = plaintext(70000);
    SealOptions o;
    o.extras = s == Suite::Hybrid ? 2 : 0;  // layout V1 carries no further recipients
    const Bytes artifact = seal(s, plain, std::move(o));
    auto l = layout_of(artifact);
    EXPECT_EQ(l.prelude.minor, s == Suite::Hybrid ? 2 : 0);
    EXPECT_EQ(l.header.envelope_layout, s == Suite::Classical ? kyv_format::header::EnvelopeLayout::V1
                                                               : kyv_format::header::EnvelopeLayout::V2);
    auto opened = open(s, artifact);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(*opened == plain);
  }
  // No further recipients under layout V1: the header rules refuse it before any chunk.
  SealOptions o;
  o.extras = 1;
  auto r = try_seal(Suite::Classical, plaintext(10), std::move(o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreKind::Format);
}

TEST(Seal, ChunkingFollowsTheSourceNotItsReads) {
  const Bytes plain = plaintext(1000);
  SealOptions whole;
  whole.chunk_size = 100;
  SealOptions pieces;
  pieces.chunk_size = 100;
  // 7 does not divide 100, so reads end in the middle of a chunk: fourteen of them give 98 bytes.
  // Record boundaries must still fall at every 100.
  pieces.source = std::make_unique<PieceReader>(plain, 7);  // 7 bytes at a time, interrupted in between
  auto a = layout_of(seal(Suite::Hybrid, plain, std::move(whole)));
  auto b = seal(Suite::Hybrid, plain, std::move(pieces));
  auto lb = layout_of(b);
  // Only the record descriptions can be compared between the two artifacts, because each seal has
  // its own keys and nonce prefix.
  EXPECT_EQ(a.records, lb.records);
  ASSERT_EQ(a.records.size(), 10u);  // an exact multiple ends with a full final record
  EXPECT_TRUE(a.records.back().is_final);
  // 100 bytes of plaintext plus the 16 that sealing adds to a record.
  EXPECT_EQ(a.records.back().len, 116u);
  // Equal lengths would not reveal bytes lost or swapped while the short reads were joined;
  // opening the artifact does.
  EXPECT_TRUE(*open(Suite::Hybrid, b) == plain);
}

// Both seals get the same plaintext and suite, so a difference must come from values made anew for
// each seal. Each field has its own check, so one that stayed fixed could not hide behind the
// others.
TEST(Seal, FreshRandomnessEveryTime) {
  const Bytes plain = plaintext(100);
  auto a = layout_of(seal(Suite::Hybrid, plain));
  auto b = layout_of(seal(Suite::Hybrid, plain));
  EXPECT_NE(a.header.artifact_id, b.header.artifact_id);
  EXPECT_NE(a.header.nonce_prefix, b.header.nonce_prefix);
  EXPECT_NE(a.header.key_commitment, b.header.key_commitment);
  EXPECT_NE(a.header.key_envelopes, b.header.key_envelopes);
}

TEST(Seal, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    Suite suite;
    std::optional<std::uint32_t> chunk;
    const char* message;
  };
  // The values just outside the accepted range. Both ends of the range itself are sealed
  // successfully after this loop.
  const Case cases[] = {
      {"chunk size 63", Suite::Hybrid, 63, "invalid request: chunk size must be 64..=16777216"},
      {"chunk size 16777217", Suite::Hybrid, 16777217, "invalid request: chunk size must be 64..=16777216"},
  };
  for (const auto& c : cases) {
    Bytes out;
    SealOptions o;
    o.chunk_size = c.chunk;
    auto r = kyv_core::pack::pack(request(c.suite, 10, o), reader_of(plaintext(10)), std::make_unique<VecSink>(out));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  for (std::uint32_t ok : {64u, 16777216u}) {
    SealOptions o;
    o.chunk_size = ok;
    EXPECT_TRUE(try_seal(Suite::Hybrid, plaintext(10), std::move(o)).has_value()) << ok;
  }

  // A classical signing key for the maximum suite.
  const auto& classical = keys(Suite::Classical);
  const auto& max = keys(Suite::Max);
  // Supplies the manifest, names and policy reference for the request below. That request takes
  // its other keys from the maximum suite, which leaves the signing key as the only thing to
  // refuse.
  auto req = request(Suite::Max, 10, {});
  kyv_core::pack::PackRequest wrong{.suite = Suite::Max,
                                    .signing_key = classical.sender,
                                    .recipient_key = max.recipient.public_key(),
                                    .service_key = max.service.public_key(),
                                    .extra_recipients = {},
                                    .manifest = req.manifest,
                                    .sender_org = req.sender_org,
                                    .recipient_org = req.recipient_org,
                                    .service_id = req.service_id,
                                    .policy_ref = req.policy_ref};
  // Shared by this refusal and the next, so the single emptiness check after them covers both.
  Bytes out;
  auto r = kyv_core::pack::pack(wrong, reader_of(plaintext(10)), std::make_unique<VecSink>(out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid request: keys do not match suite 0x0004 (maximum (ML-KEM-1024 + P-384, Ed25519 + ML-DSA-87 + "
            "SLH-DSA, SHA-512))");
  // A further recipient key of another kind.
  kyv_core::pack::PackRequest wrong_extra = request(Suite::Max, 10, {});
  wrong_extra.extra_recipients.push_back({id("initech"), classical.recipient.public_key()});
  EXPECT_EQ(kyv_core::pack::pack(wrong_extra, reader_of(plaintext(10)), std::make_unique<VecSink>(out))
                .error()
                .kind(),
            CoreKind::InvalidRequest);
  EXPECT_TRUE(out.empty());

  // View-only needs the maximum suite; the header rules say so before any chunk.
  SealOptions vo;
  vo.view_only = true;
  auto v = try_seal(Suite::Hybrid, plaintext(10), std::move(vo));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "integrity verification failed: malformed view_only requires suite 0x0004");
}

TEST(Seal, SourceShorterOrLongerThanTheManifest) {
  // Shorter: every record is written before the count is found short. Longer: sealing stops
  // at the read that passes the declared size (the third full chunk, read one ahead).
  for (auto [declared, records] : {std::pair{std::uint64_t(1001), 4}, std::pair{std::uint64_t(999), 2}}) {
    Bytes out;
    SealOptions o;
    // 1000 bytes make chunks of 256, 256, 256 and 232. With 1001 declared, all four are written
    // before the shortfall shows. With 999 declared, the fourth read takes the total from 768 to
    // 1000 while the third chunk is still waiting to be written, so only two records are out.
    o.chunk_size = 256;
    o.declared_size = declared;
    auto r = kyv_core::pack::pack(request(Suite::Hybrid, 1000, o), reader_of(plaintext(1000)),
                                  std::make_unique<VecSink>(out));
    ASSERT_FALSE(r.has_value()) << declared;
    EXPECT_EQ(r.error().message(), "plaintext length does not match the manifest");
    // The records are written, the trailer is not: the reader sees no trailer.
    auto reader = kyv_format::container::Reader::new_(reader_of(out));
    // The header is written ahead of the chunks, so the partial output still opens as a container
    // even though pack failed.
    ASSERT_TRUE(reader.has_value());
    Bytes buf;
    int n = 0;
    std::optional<kyv_format::error::FormatError> fault;
    for (;;) {
      // Three outcomes: an error, which is kept as the fault, an empty optional when the records
      // end in order, or a record to count. The first two leave the loop.
      auto c = reader->next_chunk(buf);
      if (!c) fault = c.error();
      if (!c || !*c) break;
      ++n;
    }
    EXPECT_EQ(n, records);
    // When the records ended without an error, the missing trailer shows only here. A fault
    // already found by next_chunk is kept and finish() is not called.
    if (!fault) fault = std::move(*reader).finish().error();
    EXPECT_EQ(fault->kind(), kyv_format::error::FormatError::Kind::Truncated) << fault->message();
  }
}

TEST(Seal, EndlessSourceStopsPastTheManifestSize) {
  class Endless final : public kyv_format::io::Reader {
   public:
    // The counter lives outside the reader because pack takes ownership of the reader, and the
    // test needs the total after pack returns.
    explicit Endless(std::uint64_t& served) : served_(served) {}
    std::expected<std::size_t, kyv_format::error::IoError> read(kyv_base::MutByteView buf) override {
      std::fill(buf.begin(), buf.end(), std::uint8_t('x'));
      served_ += buf.size();
      // Reports a full buffer on every call and never signals the end, so only pack's own check
      // against the declared size can stop the sealing.
      return buf.size();
    }

   private:
    std::uint64_t& served_;
  };
  std::uint64_t served = 0;
  Bytes out;
  SealOptions o;
  o.chunk_size = 4096;
  auto r = kyv_core::pack::pack(request(Suite::Max, 10000, o), std::make_unique<Endless>(served),
                                std::make_unique<VecSink>(out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plaintext length does not match the manifest");
  // The running total goes 4096, 8192, 12288, and the third read is the first to pass 10000. A
  // further read, or a larger buffer, would raise the count.
  EXPECT_EQ(served, 3u * 4096);
}

TEST(Seal, SourceReadFailureIsIo) {
  class Failing final : public kyv_format::io::Reader {
   public:
    std::expected<std::size_t, kyv_format::error::IoError> read(kyv_base::MutByteView) override {
      // Fails on the very first read, before any plaintext has been delivered.
      return std::unexpected(kyv_format::error::IoError::from_errno(EIO));
    }
  };
  Bytes out;
  auto r = kyv_core::pack::pack(request(Suite::Hybrid, 10, {}), std::make_unique<Failing>(),
                                std::make_unique<VecSink>(out));
  ASSERT_FALSE(r.has_value());
  // The source's failure must come back as an I/O error, not as a length mismatch, although fewer
  // bytes than the declared 10 arrived.
  EXPECT_EQ(r.error().kind(), CoreKind::Io);
}

}  // namespace
