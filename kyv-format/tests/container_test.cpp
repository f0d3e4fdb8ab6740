/*
 * Builds containers with Writer, reads them back with Reader, and compares the header region,
 * records, chunk info and trailer. Round trips run through write() and read_all(), while
 * raw_file() puts hand-made records behind a valid header region to describe malformed files.
 * Refusals are mostly compared by message text, which pins both the rule that fires and the order
 * of the checks. Both ends follow one sequence: the header at creation, records up to the final
 * one, then finish(), which consumes the object and hands back the stream.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "format_fixtures.hpp"
#include "kyv_format/container.hpp"

using namespace fixtures;
using namespace kyv_format::container;
using kyv_format::error::FormatError;
using kyv_format::error::IoError;
namespace io = kyv_format::io;
namespace suite_id = kyv_format::suite_id;

namespace {

// Opaque stand-ins for ciphertext: the plaintext piece and a 16-byte tag.
std::vector<Bytes> records_for(std::size_t payload, std::size_t chunk) {
  std::vector<Bytes> out;
  std::size_t left = payload;
  // The body runs once even for an empty payload, giving a single record that is only a tag. A
  // payload of 65 with chunk size 64 gives records of 80 and 17 bytes.
  do {
    const std::size_t n = std::min(left, chunk);
    Bytes r(n + kTagLen);
    // The record number shifts the pattern, so swapped neighbours would be noticed: record 0
    // starts with byte 0, record 1 with byte 31.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::uint8_t(out.size() * 31 + i);
    out.push_back(std::move(r));
    left -= n;
  } while (left > 0);
  return out;
}

// The commitment length has to follow the suite because the writer checks it. The signature is 10
// bytes, a number that the size sum and the cut positions in the tests below depend on.
Trailer trailer_for(std::uint16_t suite, std::uint64_t count) {
  return Trailer{count, Bytes(commitment_len(suite), 0xAB), std::uint16_t(suite == suite_id::Max ? 3 : 1),
                 Bytes(10, 0x51)};
}

// The region is the leading part of file, kept apart so that tests can attach other records to the
// same header.
struct Written {
  Bytes file;
  Bytes region;
  std::vector<Bytes> records;
  Trailer trailer;
};

Written write(std::uint16_t suite, const Header& h, std::size_t payload) {
  Written w;
  w.records = records_for(payload, h.chunk_size);
  w.trailer = trailer_for(suite, w.records.size());
  auto wr = Writer::new_(std::make_unique<io::MemoryWriter>(), suite, h);
  EXPECT_TRUE(wr) << wr.error().message();
  w.region.assign(wr->header_region().begin(), wr->header_region().end());
  for (std::size_t i = 0; i < w.records.size(); ++i) {
    // Only the last record carries the final flag, and the writer will not finish without one.
    auto info = wr->write_chunk(i + 1 == w.records.size(), w.records[i]);
    EXPECT_TRUE(info) << info.error().message();
  }
  auto sink = std::move(*wr).finish(w.trailer);
  EXPECT_TRUE(sink) << sink.error().message();
  // The finished writer returns the stream it was given, so the cast back to MemoryWriter matches
  // the object created above.
  w.file = static_cast<io::MemoryWriter&>(**sink).take();
  return w;
}

struct ReadBack {
  Bytes region;
  Header header;
  std::vector<ChunkInfo> infos;
  std::vector<Bytes> records;
  Trailer trailer;
};

// Stops at the first error from any stage: opening, a record, or the trailer. Success therefore
// means the whole file was accepted.
std::expected<ReadBack, FormatError> read_all(std::unique_ptr<io::Reader> src) {
  auto r = Reader::new_(std::move(src));
  if (!r) return std::unexpected(r.error());
  // Region and header are copied now because finish() consumes the reader.
  ReadBack out{Bytes(r->header_region().begin(), r->header_region().end()), r->header(), {}, {}, {}};
  Bytes buf;
  for (;;) {
    auto c = r->next_chunk(buf);
    if (!c) return std::unexpected(c.error());
    // An empty optional, as opposed to an error, says that the final record has already been
    // delivered.
    if (!*c) break;
    out.infos.push_back(**c);
    // The same buffer is passed to each call, so its contents are copied before the next record
    // replaces them.
    out.records.push_back(buf);
  }
  auto fin = std::move(*r).finish();
  if (!fin) return std::unexpected(fin.error());
  out.trailer = fin->trailer;
  return out;
}

// Success becomes "ok", which lets accepted and refused files share one table.
std::string read_error(const Bytes& file) {
  auto r = read_all(std::make_unique<io::MemoryReader>(file));
  return r ? std::string("ok") : r.error().message();
}

// The declared length and the bytes present are separate so they can disagree: {1, 26, 25} is a
// final record that lacks its last byte.
struct Rec {
  std::uint8_t flag;
  std::uint32_t len;
  std::size_t have;  // ciphertext bytes actually present
};

Bytes raw_file(const Bytes& region, std::initializer_list<Rec> recs, const Bytes& trailer) {
  Bytes f = region;
  for (const auto& r : recs) {
    // Each record starts with five bytes, the flag and a little-endian length. The writer's checks
    // are bypassed here, so impossible values can be produced.
    f.push_back(r.flag);
    kyv_base::put_le32(f, r.len);
    f.insert(f.end(), r.have, 0x33);
  }
  kyv_base::append(f, trailer);
  return f;
}

// A source that counts what it was asked for and can fail on chosen calls.
class ScriptedReader final : public io::Reader {
 public:
  explicit ScriptedReader(Bytes data) : inner_(std::move(data)) {}
  std::expected<std::size_t, IoError> read(kyv_base::MutByteView buf) override {
    ++calls;
    // Odd calls fail before any input is consumed, so the very first read is interrupted and its
    // retry succeeds with nothing lost.
    if (interrupt_every_other && (calls % 2) == 1) return std::unexpected(IoError::interrupted());
    // Replaces the usual zero-byte result at the end of the data with an error, which reveals
    // whether a caller probes past the last byte.
    if (fail_at_end && inner_.remaining() == 0) return std::unexpected(IoError::from_errno(EACCES));
    auto n = inner_.read(buf);
    if (n) {
      // The member count dies with the reader; the shared total can still be read after a failed
      // Reader::new_ has destroyed its source.
      bytes_read += *n;
      *total += *n;
    }
    return n;
  }
  int calls = 0;
  std::size_t bytes_read = 0;
  std::shared_ptr<std::size_t> total = std::make_shared<std::size_t>(0);  // outlives the reader
  bool interrupt_every_other = false;
  bool fail_at_end = false;

 private:
  io::MemoryReader inner_;
};

// Discards what it is given and fails from the chosen write onward, so 1 refuses the very first
// write.
class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(int fail_on) : fail_on_(fail_on) {}
  std::expected<void, IoError> write_all(kyv_base::ByteView) override {
    if (++writes_ >= fail_on_) return std::unexpected(IoError::from_errno(ENOSPC));
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  int fail_on_;
  int writes_ = 0;
};

}  // namespace

TEST(Container, RoundTripsPayloadSizesAroundTheChunkSize) {
  for (std::uint16_t suite : {suite_id::Classical, suite_id::Max}) {
    const Header h = sample(suite, 64);
    // Covers an empty payload, one byte under, at and over a chunk, and 197 bytes, which make
    // three full chunks and a short one.
    for (std::size_t payload : {0, 63, 64, 65, 64 * 3 + 5}) {
      SCOPED_TRACE(::testing::Message() << "suite " << suite << " payload " << payload);
      const Written w = write(suite, h, payload);
      auto back = read_all(std::make_unique<io::MemoryReader>(w.file));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->region, w.region);
      // The file must start with exactly the region that the writer reported before any record was
      // written.
      EXPECT_EQ(Bytes(w.file.begin(), w.file.begin() + w.region.size()), w.region);
      EXPECT_EQ(back->header, h);
      EXPECT_EQ(back->records, w.records);
      EXPECT_EQ(back->trailer, w.trailer);
      EXPECT_EQ(back->trailer.commitment.size(), suite == suite_id::Max ? 64u : 32u);
      // Rounding up gives 1 record for 64 bytes and 2 for 65. Zero needs its own case because the
      // formula would give none, while an empty payload still has one record.
      const std::size_t expect_records = payload == 0 ? 1 : (payload + 63) / 64;
      ASSERT_EQ(back->infos.size(), expect_records);
      for (std::size_t i = 0; i < expect_records; ++i) {
        EXPECT_EQ(back->infos[i].index, i);
        EXPECT_EQ(back->infos[i].is_final, i + 1 == expect_records);
        EXPECT_EQ(back->infos[i].len, w.records[i].size());
      }
      if (payload == 0) {
        EXPECT_EQ(back->infos[0].len, 16u);
      }
      // Each record adds a 5-byte prefix and a 16-byte tag. The trailer has 16 fixed bytes besides
      // the commitment and the 10-byte signature: magic 4, count 8, and two 2-byte fields.
      EXPECT_EQ(w.file.size(), w.region.size() + 5 * expect_records + (payload + 16 * expect_records) + 16 +
                                   back->trailer.commitment.size() + 10);
      // The lengths the open reserves and the seal checks, from the parts alone.
      const std::size_t trailer = trailer_len(back->trailer.commitment.size(), back->trailer.signature.size());
      EXPECT_EQ(artifact_len(payload, 64, w.region.size(), trailer), w.file.size());
      EXPECT_EQ(payload_len(w.file.size(), w.region.size(), trailer, expect_records), payload);
      // A total no longer than the header region leaves no room for tags and trailer, so there is
      // no payload length to return.
      EXPECT_EQ(payload_len(w.region.size(), w.region.size(), trailer, expect_records), std::nullopt);
    }
  }
}

TEST(Container, FileStreamsRoundTrip) {
  // A chunk larger than the stream buffers, so reads and writes cross buffer edges.
  const Header h = sample(suite_id::Classical, 100000);
  // Splits into payload pieces of 100000, 100000 and 50001 bytes, each stored with a tag of 16
  // more.
  const Written w = write(suite_id::Classical, h, 250001);
  // The process id separates test runs going on at the same time, which matters because create_new
  // refuses an existing file.
  const auto dir = std::filesystem::temp_directory_path() / ("kyv-format-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.kyv";
  {
    auto fw = io::FileWriter::create_new(path);
    ASSERT_TRUE(fw) << fw.error().message();
    auto wr = Writer::new_(std::move(*fw), suite_id::Classical, h);
    ASSERT_TRUE(wr);
    for (std::size_t i = 0; i < w.records.size(); ++i) ASSERT_TRUE(wr->write_chunk(i + 1 == w.records.size(), w.records[i]));
    auto sink = std::move(*wr).finish(w.trailer);
    ASSERT_TRUE(sink);
    // Closing explicitly exposes a failed last flush, which the destructor would swallow, and puts
    // all bytes in the file before its size is compared.
    ASSERT_TRUE(static_cast<io::FileWriter&>(**sink).close());
  }
  EXPECT_EQ(std::filesystem::file_size(path), w.file.size());
  auto fr = io::FileReader::open(path);
  ASSERT_TRUE(fr);
  auto back = read_all(std::move(*fr));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->records, w.records);
  EXPECT_EQ(back->trailer, w.trailer);

  // The file from the round trip is still there, so creating it again must fail.
  auto again = io::FileWriter::create_new(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoError::Kind::AlreadyExists);
  auto missing = io::FileReader::open(dir / "none.kyv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  std::filesystem::remove_all(dir);
}

TEST(Container, ReaderRefusals) {
  const Header h = sample(suite_id::Classical, 64);
  const Written w = write(suite_id::Classical, h, 64 + 10);  // records of 80 and 26 bytes
  const Bytes& region = w.region;
  // Two trailers with counts 1 and 2 let each hand-made file match its number of records, so that
  // the count check stays out of the way of the rule being tested.
  const Bytes trailer1 = trailer_for(suite_id::Classical, 1).encode().value();
  const Bytes trailer2 = w.trailer.encode().value();
  const auto cut = [](Bytes b, std::size_t n) { b.resize(b.size() - n); return b; };
  const auto with_prelude = [&](std::size_t at, std::uint8_t v) { Bytes b = w.file; b[at] = v; return b; };
  Bytes hybrid_v1 = w.file;
  // Byte 10 is the low byte of the suite id. Changing it alone leaves a header whose envelope
  // layout does not fit the new suite.
  hybrid_v1[10] = 0x03;
  Bytes bad_trailer_magic = raw_file(region, {{1, 26, 26}}, trailer1);
  // The trailer is the tail of the file, so this index lands on the fourth byte of its magic, the
  // T.
  bad_trailer_magic[bad_trailer_magic.size() - trailer1.size() + 3] = 'X';
  Bytes sig_len0 = trailer1;
  // Keeps magic, count, commitment and the 2-byte field after it, dropping the signature and its
  // length. A zero length is then appended.
  sig_len0.resize(4 + 8 + 32 + 2);
  kyv_base::put_le16(sig_len0, 0);

  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  // With chunk size 64, a non-final record must be exactly 80 bytes and a final one 16 to 80,
  // which is why 79, 81 and 15 are tried. The cuts walk through the file in order, so each part is
  // seen ending early. A tag-only final record is fine on its own but refused after another
  // record. The chunk count case pairs one record with the trailer for two.
  const Case cases[] = {
      {"empty", {}, "container is truncated"},
      {"short prelude", Bytes(w.file.begin(), w.file.begin() + 15), "container is truncated"},
      {"bad magic", with_prelude(0, 0x88), "not an KYV file (bad magic bytes)"},
      {"major 2", [&] { Bytes b = with_prelude(8, 2); b[9] = 7; return b; }(), "unsupported KYV format version 2.7"},
      {"header cut short", Bytes(w.file.begin(), w.file.begin() + region.size() - 1), "container is truncated"},
      {"suite layout", hybrid_v1, "malformed suite 0x0003 requires key envelope layout V2"},
      {"no records", region, "container is truncated"},
      {"flag 2", raw_file(region, {{2, 26, 26}}, trailer1), "malformed chunk flag"},
      {"non-final C+15", raw_file(region, {{0, 79, 79}, {1, 26, 26}}, trailer2), "malformed non-final chunk length"},
      {"final C+17", raw_file(region, {{1, 81, 81}}, trailer1), "malformed final chunk length"},
      {"final 15", raw_file(region, {{1, 15, 15}}, trailer1), "malformed final chunk length"},
      {"second record empty final", raw_file(region, {{0, 80, 80}, {1, 16, 16}}, trailer2), "malformed empty final chunk"},
      {"only record empty final", raw_file(region, {{1, 16, 16}}, trailer1), "ok"},
      {"length judged before its bytes", raw_file(region, {{0, 0xFFFFFFFF, 0}}, {}), "malformed non-final chunk length"},
      {"inside a record prefix", Bytes(w.file.begin(), w.file.begin() + region.size() + 3), "container is truncated"},
      {"inside a record", raw_file(region, {{1, 26, 25}}, {}), "container is truncated"},
      {"before the trailer", raw_file(region, {{1, 26, 26}}, {}), "container is truncated"},
      {"inside trailer magic", cut(w.file, trailer2.size() - 2), "container is truncated"},
      {"inside commitment", cut(w.file, trailer2.size() - 20), "container is truncated"},
      {"inside signature header", cut(w.file, 12), "container is truncated"},
      {"inside signature", cut(w.file, 1), "container is truncated"},
      {"trailer magic", bad_trailer_magic, "malformed trailer magic"},
      {"signature length 0", raw_file(region, {{1, 26, 26}}, sig_len0), "malformed signature length"},
      {"chunk count", raw_file(region, {{1, 26, 26}}, trailer2), "malformed trailer chunk count"},
      {"byte after trailer", [&] { Bytes b = w.file; b.push_back(0); return b; }(), "unexpected data after the trailer"},
      {"whole file", w.file, "ok"},
  };
  // The case name is printed on failure, since many cases share the same message.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.file), c.want) << c.name;
}

TEST(Container, LimitsAreJudgedBeforeReadingOrAllocating) {
  // A header length over the limit: nothing past the prelude is read.
  Bytes pre(16);
  // The length 1048577 is one above the limit, the smallest value that must be refused.
  const auto p = kyv_format::header::Prelude::encode(1048577, suite_id::Max, 1, 3);
  std::copy(p.begin(), p.end(), pre.begin());
  // Bytes are available after the prelude, so reading too far would raise the total above 16
  // instead of just meeting the end of the data.
  pre.resize(16 + 4096, 0);
  auto src = std::make_unique<ScriptedReader>(pre);
  // Taken before the source is moved away, because the failed call leaves nothing else to query.
  auto total = src->total;
  auto r = Reader::new_(std::move(src));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "header length exceeds the limit of 1048576");
  EXPECT_EQ(*total, 16u);
  EXPECT_EQ(total.use_count(), 1);  // the source was released with the failure

  // A record length beyond the chunk size: the buffer is not grown for it.
  const Written w = write(suite_id::Classical, sample(), 10);
  // The record claims almost 4 GiB and supplies none of it. A reader that looked for the bytes
  // first would report truncation instead of a bad length.
  auto rd = Reader::new_(std::make_unique<io::MemoryReader>(raw_file(w.region, {{1, 0xFFFFFFF0, 0}}, {})));
  ASSERT_TRUE(rd);
  // A tiny buffer makes any growth towards the declared length visible in its capacity.
  Bytes buf(3);
  buf.shrink_to_fit();
  auto c = rd->next_chunk(buf);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "malformed final chunk length");
  EXPECT_LE(buf.capacity(), 3u);
}

TEST(Container, ReadsOnlyWhatItNeedsAndRetriesInterrupts) {
  const Written w = write(suite_id::Classical, sample(), 100);
  {
    auto src = std::make_unique<ScriptedReader>(w.file);
    // Every successful read now costs two calls, so an interrupt hits prelude, header, records and
    // trailer alike.
    src->interrupt_every_other = true;
    auto back = read_all(std::move(src));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->records, w.records);
  }
  {
    auto src = std::make_unique<ScriptedReader>(w.file);
    // All bytes of the file arrive intact, and only the check for data after the trailer meets the
    // error. It must surface as an I/O error rather than pass for a clean end.
    src->fail_at_end = true;
    auto back = read_all(std::move(src));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), FormatError::Kind::Io);
    EXPECT_EQ(back.error().io_error()->kind(), IoError::Kind::PermissionDenied);
  }
  {
    // Only the prelude and header are read by new_, and the source ends exactly at its end.
    auto src = std::make_unique<ScriptedReader>(w.file);
    // The reader owns the source from here on; this pointer only watches its counter and stays
    // valid because ownership is passed along, not the object.
    auto* s = src.get();
    auto r = Reader::new_(std::move(src));
    ASSERT_TRUE(r);
    // Taking more than the header would consume record bytes too early.
    EXPECT_EQ(s->bytes_read, w.region.size());
    Bytes buf;
    while (r->next_chunk(buf).value()) {
    }
    // Asking again after the final record keeps returning empty. The unchanged counter shows that
    // such a call does not touch the source, where the trailer is next in line.
    EXPECT_FALSE(r->next_chunk(buf).value());
    EXPECT_FALSE(r->next_chunk(buf).value());
    const auto before = s->bytes_read;
    EXPECT_FALSE(r->next_chunk(buf).value());
    EXPECT_EQ(s->bytes_read, before);
    auto fin = std::move(*r).finish();
    ASSERT_TRUE(fin);
    // The returned source has been read to its last byte, trailer included.
    EXPECT_EQ(static_cast<ScriptedReader&>(*fin->source).bytes_read, w.file.size());
  }
}

TEST(Container, FinishBeforeFinalRecord) {
  const Written w = write(suite_id::Classical, sample(), 200);
  auto r = Reader::new_(std::make_unique<io::MemoryReader>(w.file));
  ASSERT_TRUE(r);
  Bytes buf;
  // A payload of 200 makes four records with chunk size 64, and only the first is taken. Finishing
  // now must be refused, since the next bytes are a record and not a trailer.
  ASSERT_TRUE(r->next_chunk(buf).value());
  auto fin = std::move(*r).finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "malformed trailer requested before final chunk");
}

TEST(Container, WriterRefusesOutOfOrderUse) {
  const auto new_writer = [](std::uint16_t suite) {
    return Writer::new_(std::make_unique<io::MemoryWriter>(), suite, sample(suite)).value();
  };
  // For chunk size 64 these are a full record, 64 plus the 16-byte tag, and a short final one with
  // 4 payload bytes.
  const Bytes full(80), last(20);
  {
    auto w = new_writer(suite_id::Classical);
    EXPECT_EQ(w.write_chunk(false, Bytes(79)).error().message(), "malformed non-final chunk length");
    EXPECT_EQ(w.write_chunk(true, Bytes(81)).error().message(), "malformed final chunk length");
    // The two refused lengths did not spoil the writer or count as records: a correct chunk is
    // still accepted.
    ASSERT_TRUE(w.write_chunk(false, full));
    EXPECT_EQ(w.write_chunk(true, Bytes(16)).error().message(), "malformed empty final chunk");
    // The count of 1 matches what was written, so the absent final record is the only reason left
    // to refuse.
    EXPECT_EQ(std::move(w).finish(trailer_for(suite_id::Classical, 1)).error().message(),
              "writer used out of order: finish before final chunk");
  }
  {
    auto w = new_writer(suite_id::Classical);
    auto info = w.write_chunk(true, last);
    ASSERT_TRUE(info);
    // The fields are index, stored length with the tag, and the final flag.
    EXPECT_EQ(*info, (ChunkInfo{0, 20, true}));
    EXPECT_EQ(w.write_chunk(true, last).error().message(), "writer used out of order: chunk after final chunk");
    // One record was accepted and the late one refused, so a trailer that claims two does not
    // match.
    EXPECT_EQ(std::move(w).finish(trailer_for(suite_id::Classical, 2)).error().message(),
              "writer used out of order: trailer chunk count mismatch");
  }
  {
    auto w = new_writer(suite_id::Max);
    ASSERT_TRUE(w.write_chunk(true, last));
    Trailer t = trailer_for(suite_id::Max, 1);
    // This suite uses 64-byte commitments; 32 is the right length for the other one, so the check
    // must depend on the suite.
    t.commitment.resize(32);
    EXPECT_EQ(std::move(w).finish(t).error().message(), "writer used out of order: payload commitment length");
  }
  // Header and suite rules are applied before anything is written.
  EXPECT_EQ(Writer::new_(std::make_unique<io::MemoryWriter>(), suite_id::Max, sample()).error().message(),
            "malformed suite 0x0004 requires key envelope layout V2");
  Header bad = sample();
  bad.chunk_size = 1;
  EXPECT_EQ(Writer::new_(std::make_unique<io::MemoryWriter>(), suite_id::Classical, bad).error().message(),
            "chunk size exceeds the limit of 16777216");
  // Sink failures are I/O errors.
  auto e = Writer::new_(std::make_unique<FailingWriter>(1), suite_id::Classical, sample());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), FormatError::io(IoError::from_errno(ENOSPC)));
  // The third write fails. Creation has to manage with at most two, and the first chunk has to run
  // into the third.
  auto w = Writer::new_(std::make_unique<FailingWriter>(3), suite_id::Classical, sample());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->write_chunk(true, last).error().kind(), FormatError::Kind::Io);
}

TEST(Container, ChunkInfoAndTrailerEncoding) {
  struct Case {
    std::uint64_t index;
    std::uint8_t flag;
    std::uint32_t len;
    std::string want;
  };
  // Indexes start at 0, so 4294967295 is the last one allowed and 4294967296 is refused. The rest
  // tries the flag and both ends of the length range for chunk size 64, where 16 is accepted only
  // for a final record at index 0.
  const Case cases[] = {
      {std::uint64_t(1) << 32, 1, 20, "chunk count exceeds the limit of 4294967296"},
      {(std::uint64_t(1) << 32) - 1, 1, 20, "ok"},
      {0, 2, 20, "malformed chunk flag"},
      {0, 0xFF, 80, "malformed chunk flag"},
      {0, 1, 16, "ok"},
      {1, 1, 16, "malformed empty final chunk"},
      {1, 1, 17, "ok"},
      {0, 1, 80, "ok"},
      {0, 1, 81, "malformed final chunk length"},
      {3, 0, 80, "ok"},
      {3, 0, 16, "malformed non-final chunk length"},
  };
  for (const auto& c : cases) {
    auto r = ChunkInfo::check(c.index, c.flag, c.len, 64);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want) << c.index << "/" << int(c.flag) << "/" << c.len;
  }
  // The prefix holds the flag and then the length, lowest byte first. The index 5 is absent:
  // position alone numbers the records.
  EXPECT_EQ((ChunkInfo{5, 0x01020304, true}).record_prefix(), (std::array<std::uint8_t, 5>{1, 4, 3, 2, 1}));
  EXPECT_EQ((ChunkInfo{5, 80, false}).record_prefix(), (std::array<std::uint8_t, 5>{0, 80, 0, 0, 0}));

  // Every byte of the multi-byte numbers differs, so a wrong byte order cannot go unnoticed.
  Trailer t{0x0102030405060708, Bytes(32, 0xAA), 0x0201, {9, 8, 7}};
  Bytes want = {'K', 'Y', 'V', 'T', 8, 7, 6, 5, 4, 3, 2, 1};
  want.insert(want.end(), 32, 0xAA);
  // The field 0x0201 is stored as 01 02, the signature length 3 as 03 00, and the signature
  // follows.
  want.insert(want.end(), {0x01, 0x02, 3, 0, 9, 8, 7});
  EXPECT_EQ(t.encode().value(), want);
  // The length field has 16 bits, so 65535 is the largest signature it can describe and 65536 is
  // the first to be refused.
  t.signature.resize(65536);
  EXPECT_EQ(t.encode().error().message(), "signature exceeds the limit of 65535");
  t.signature.resize(65535);
  EXPECT_TRUE(t.encode());
  // The signature is within its limit again, so only the commitment can fail: 33 is neither of the
  // two lengths in use, 32 and 64.
  t.commitment.resize(33);
  EXPECT_EQ(t.encode().error().message(), "malformed payload commitment length");
}
