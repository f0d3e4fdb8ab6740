// Fuzz target: verification (and, when it passes, decryption) of arbitrary bytes, seeded with
// the golden artifacts; and the second pass of decryption over those bytes with the verified
// golden artifact of the maximum suite, as if the file had changed after verification. Every
// sixteenth input also runs on three threads, which must give the same answers and write the same
// plaintext as one. libFuzzer-style entry point; built with g++ it runs under the replay
// driver of kyv-format/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <optional>
#include "kyv_core/bounded.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_testing/engine_keys.hpp"

namespace {

struct Fixture {
  kyv_core::trust::TrustStore trust;
  std::optional<kyv_core::verify::VerifiedArtifact> golden;
  std::optional<kyv_crypto::schedule::Share> a, b;
  Fixture() {
    for (int s = 0; s < 3; ++s)
      trust.add(kyv_format::ident::Identifier::literal("acme"), kyv_testing::suite_keys(s).sender.verifying_key());
    std::ifstream in(KYV_GOLDEN_MAX, std::ios::binary);
    kyv_base::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto v = kyv_core::verify::verify(std::make_unique<kyv_format::io::MemoryReader>(bytes), trust);
    if (!v) std::abort();
    const auto& keys = kyv_testing::suite_keys(2);
    a = *kyv_core::verify::unwrap_envelope(v->header(), kyv_format::header::EnvelopeRole::Service, keys.service);
    b = *kyv_core::verify::unwrap_envelope(v->header(), kyv_format::header::EnvelopeRole::Recipient, keys.recipient);
    golden.emplace(std::move(*v));
  }
};

std::unique_ptr<kyv_format::io::Reader> reader(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<kyv_format::io::ViewReader>(kyv_base::ByteView(data, size));
}

template <class A, class B>
void expect_same(const A& one, const B& many) {
  if (one.has_value() != many.has_value()) std::abort();
  if (!one.has_value() && one.error().message() != many.error().message()) std::abort();
}

// Decrypts on one thread and, when `both`, on three; the answers and the plaintext must agree.
void decrypt_both(const kyv_core::verify::VerifiedArtifact& v, const std::uint8_t* data, std::size_t size,
                  const kyv_crypto::schedule::Share& a, const kyv_crypto::schedule::Share& b, bool both) {
  kyv_core::Bounded one(1 << 20), many(1 << 20);
  auto r1 = v.decrypt(reader(data, size), a, b, one, 1);
  if (!both) return;
  expect_same(r1, v.decrypt(reader(data, size), a, b, many, 3));
  if (!std::equal(one.bytes().begin(), one.bytes().end(), many.bytes().begin(), many.bytes().end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  using kyv_format::header::EnvelopeRole;
  const bool both = size % 16 == 0;
  (void)kyv_core::verify::inspect(reader(data, size));
  decrypt_both(*f.golden, data, size, *f.a, *f.b, both);
  auto v = kyv_core::verify::verify(reader(data, size), f.trust, 1);
  if (both) expect_same(v, kyv_core::verify::verify(reader(data, size), f.trust, 3));
  if (!v) return 0;
  const int pos = static_cast<int>(v->suite());
  const auto& keys = kyv_testing::suite_keys(pos);
  auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, keys.service);
  auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, keys.recipient);
  if (!a || !b) return 0;
  decrypt_both(*v, data, size, *a, *b, both);
  return 0;
}
