// Buffered files: small and large writes and reads mixed in every order give back the bytes.
#include <gtest/gtest.h>

#include "kyv_base/random.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/temp_dir.hpp"

TEST(FileIo, MixedSizesRoundTrip) {
  kyv_testing::TempDir dir;
  const auto path = dir.path / "mixed.bin";
  const kyv_base::Bytes data = kyv_base::random_vec(5 * 1024 * 1024 + 77);
  // Pieces around the buffer and the direct-write sizes, after and before small ones.
  const std::size_t writes[] = {5, 70000, 3, 2 << 20, 65535, 65536, 1, (1 << 20) - 1, 1 << 20, 17};
  {
    auto w = kyv_format::io::FileWriter::create_new(path);
    ASSERT_TRUE(w.has_value());
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(writes[i % std::size(writes)], data.size() - at);
      ASSERT_TRUE((*w)->write_all(kyv_base::ByteView(data).subspan(at, n)).has_value());
      at += n;
    }
    ASSERT_TRUE((*w)->close().has_value());
  }
  auto r = kyv_format::io::FileReader::open(path);
  ASSERT_TRUE(r.has_value());
  kyv_base::Bytes back(data.size());
  const std::size_t reads[] = {5, 65536, 3, 3 << 20, 1000, 65535};
  std::size_t at = 0;
  for (std::size_t i = 0; at < back.size(); ++i) {
    const std::size_t n = std::min(reads[i % std::size(reads)], back.size() - at);
    ASSERT_TRUE((*r)->read_exact(kyv_base::MutByteView(back).subspan(at, n)).has_value());
    at += n;
  }
  std::uint8_t extra;
  EXPECT_EQ(*(*r)->read({&extra, 1}), 0u);
  EXPECT_TRUE(back == data);
}
