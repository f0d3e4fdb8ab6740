/*
 * Checks the byte writer and reader against each other and against a fixed byte sequence, so that
 * an error made in the same way by both still shows. The second test covers reads that run past
 * the end.
 */
#include <gtest/gtest.h>

#include "kyv_base/byte_io.hpp"

using namespace kyv_base;

namespace {

Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

TEST(ByteIo, WriterAndReaderAgree) {
  const Bytes ek = {1, 2, 3};
  ByteWriter w;
  w.u8(0x7f).u16le(0x0201).u32le(0x06050403).u64le(0x0e0d0c0b0a090807ull);
  w.prefixed_u16le([&](ByteWriter& c) { c.bytes(ek); });
  w.prefixed_u8([](ByteWriter& c) { c.prefixed_u32le([](ByteWriter&) {}); });
  const Bytes out = std::move(w).finish();
  // The values before the prefixes count upwards byte by byte, so a wrong byte order breaks the
  // run. Then 3, 0 is the 16-bit length of ek, and the single 4 after its bytes is the outer
  // length, covering the four zero bytes of the empty inner block's own length.
  const Bytes want = {0x7f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3, 0, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(out, want);

  ByteReader r(out);
  EXPECT_EQ(r.u8(), 0x7f);
  EXPECT_EQ(r.u16le(), 0x0201);
  EXPECT_EQ(r.u32le(), 0x06050403u);
  EXPECT_EQ(r.u64le(), 0x0e0d0c0b0a090807ull);
  auto child = r.prefixed_u16le();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->fixed<3>(), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(child->at_end());
  auto outer = r.prefixed_u8();
  ASSERT_TRUE(outer);
  auto inner = outer->prefixed_u32le();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->at_end());
  EXPECT_TRUE(outer->at_end());
  EXPECT_TRUE(r.at_end());
}

// A read that does not fit fails and consumes nothing, so the reader stays where it was.
TEST(ByteIo, ShortReadsConsumeNothing) {
  const Bytes in = {5, 0xaa, 0xbb, 0xcc};
  ByteReader r(in);
  EXPECT_EQ(r.prefixed_u8(), std::nullopt);  // announces five, holds three
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(r.u64le(), std::nullopt);
  EXPECT_EQ(r.fixed<5>(), std::nullopt);
  EXPECT_EQ(r.bytes(5), std::nullopt);
  EXPECT_EQ(r.remaining(), 4u);
  // All four bytes are still there: 5 is the lowest byte of the result, which shows that the
  // failed prefixed read gave its length byte back.
  EXPECT_EQ(r.u32le(), 0xccbbaa05u);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8(), std::nullopt);
  EXPECT_EQ(r.prefixed_u16le(), std::nullopt);
  EXPECT_EQ(bytes_of(r.rest()), Bytes{});

  const Bytes two = {2, 0};
  ByteReader p(two);
  EXPECT_EQ(p.prefixed_u16le(), std::nullopt);  // the length alone, no bytes after it
  EXPECT_EQ(p.remaining(), 2u);
}
