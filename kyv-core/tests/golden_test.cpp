// Artifacts sealed once from the fixed test keys and kept under tests/data: every run must
// still verify and decrypt them. They catch any change that would strand files already sealed.
//
// To regenerate (only after a deliberate format change):
//   build/kyv-core/kyv_core_tests --gtest_also_run_disabled_tests --gtest_filter='Golden.DISABLED_Write'
#include <gtest/gtest.h>

#include <fstream>
#include "engine_fixture.hpp"

using namespace fx;

namespace {

constexpr std::string_view kPlain = "Golden artifact: the quick brown fox jumps over the lazy dog.\n";

std::string golden_path(Suite s) {
  char name[32];
  std::snprintf(name, sizeof name, "golden-%04x.kyv", kyv_crypto::suite::suite_id(s));
  return std::string(KYV_TEST_DATA_DIR) + "/" + name;
}

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Golden, VerifyAndDecryptInEverySuite) {
  for (Suite s : {Suite::Classical, Suite::Hybrid, Suite::Max}) {
    SCOPED_TRACE(golden_path(s));
    const Bytes artifact = load(golden_path(s));
    ASSERT_FALSE(artifact.empty()) << "missing golden artifact";
    kyv_format::io::MemoryWriter out;
    auto m = open_into(s, artifact, out);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(kyv_base::as_chars(out.bytes()), kPlain);
    EXPECT_EQ(m->files.at(0).name, "report.pdf");
    EXPECT_EQ(m->files.at(0).size, kPlain.size());
    auto i = kyv_core::verify::inspect(reader_of(artifact));
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->header.created_at, 1700000000u);
    EXPECT_EQ(i->header.sender_org, id("acme"));
  }
}

TEST(Golden, DISABLED_Write) {
  for (Suite s : {Suite::Classical, Suite::Hybrid, Suite::Max}) {
    const Bytes artifact = seal(s, kyv_base::as_bytes(kPlain));
    std::ofstream(golden_path(s), std::ios::binary)
        .write(reinterpret_cast<const char*>(artifact.data()), std::streamsize(artifact.size()));
  }
}
