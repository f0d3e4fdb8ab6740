// The chunk counter's end: index 4,294,967,295 is the last chunk of a stream.
#include <gtest/gtest.h>

#include "kyv_crypto/stream.hpp"
#include "test_values.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;

namespace {

// Starts the stream at a given chunk index instead of sealing four billion chunks first.
template <class Stream>
struct At final : Stream {
  At(const schedule::ArtifactKeys& k, const stream::NoncePrefix& p, const transcript::HeaderHash& hh,
     std::uint64_t index)
      : Stream(k, p, hh) {
    this->counter_ = index;
  }
};

using kyv_crypto_test::share_of;

}  // namespace

TEST(Stream, CounterOverflowsAfterTwoToTheThirtyTwoChunks) {
  const schedule::ArtifactId id{};
  const auto keys = schedule::ArtifactKeys::derive(suite::Suite::Max, id, share_of(1), share_of(2));
  const stream::NoncePrefix prefix = {1, 2, 3, 4, 5, 6, 7};
  const auto hh = transcript::header_hash(suite::Suite::Max, Bytes{'h'});
  constexpr std::uint64_t kLast = 0xffffffffull;

  At<stream::StreamEncryptor> enc(keys, prefix, hh, kLast);
  auto last = enc.encrypt_chunk(Bytes(32, 5), false);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(enc.counter(), kLast + 1);
  for (bool is_final : {false, true}) {
    auto over = enc.encrypt_chunk(Bytes(32, 5), is_final);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "stream misuse: chunk counter overflow");
  }

  // The decryptor opens the chunk at the last index and refuses the next one without moving.
  At<stream::StreamDecryptor> dec(keys, prefix, hh, kLast);
  ASSERT_TRUE(dec.decrypt_chunk(*last, false).has_value());
  auto over = dec.decrypt_chunk(*last, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "stream misuse: chunk counter overflow");
  EXPECT_EQ(dec.counter(), kLast + 1);
  EXPECT_EQ(std::move(dec).finish().error().message(), "stream misuse: stream ended before final chunk");
}
