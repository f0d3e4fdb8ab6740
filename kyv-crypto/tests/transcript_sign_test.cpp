// Transcript signatures and protocol-context signatures with real keys. Max keys sign
// sparingly: an SLH-DSA-SHA2-256s signature takes a noticeable fraction of a second.
#include <gtest/gtest.h>

#include "kyv_crypto/context.hpp"
#include "kyv_crypto/transcript.hpp"
#include "kyv_testing/engine_keys.hpp"

using namespace kyv_crypto;
using kyv_base::Bytes;
using context::ContextKind;
using suite::Suite;
using Kind = error::CryptoError::Kind;

namespace {

// Checks that transcript and context signatures hold only for the exact inputs they were made
// over. Transcript tests pass a header hash, a chunk count and a payload commitment through
// sign_transcript and then verify_transcript. Context tests do the same with a ContextKind and a
// payload. The keys come from signer, which takes a suite, so a test can offer one suite's key
// under another suite's rules.
const keys::SigningKey& signer(Suite s) { return kyv_testing::suite_keys(static_cast<int>(s)).sender; }

}  // namespace

TEST(TranscriptSignature, SignsAndVerifiesInEverySuite) {
  for (Suite s : {Suite::Classical, Suite::Hybrid, Suite::Max}) {
    SCOPED_TRACE(suite::suite_id(s));
    auto hh = transcript::header_hash(s, Bytes{1, 2, 3});
    // The commitment must be as long as the suite's hash. Signing refuses other lengths, as the
    // next test shows with 64 bytes under Hybrid.
    Bytes commitment(suite::hash_len(s), 0x77);
    auto sig = transcript::sign_transcript(s, signer(s), hh, 3, commitment);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->algorithm, suite::trailer_sig_alg(s));
    EXPECT_EQ(sig->signature.size(), keys::sizes(suite::signing_kind(s))->signature);
    auto vk = signer(s).verifying_key();
    EXPECT_TRUE(transcript::verify_transcript(s, vk, hh, 3, commitment, sig->algorithm, sig->signature));
    // The count is signed.
    auto r = transcript::verify_transcript(s, vk, hh, 4, commitment, sig->algorithm, sig->signature);
    // Only the count differs from the accepted call, 4 instead of 3, so the refusal can come from
    // nothing else.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::BadSignature);
  }
}

// Verification reports a wrong key form or length as BadSignature, while signing reports the same
// mistakes as InvalidKey. Callers that branch on the kind depend on this split.
TEST(TranscriptSignature, RefusesMismatchedSuiteKeyAndLengths) {
  auto hh3 = transcript::header_hash(Suite::Hybrid, Bytes{1});
  Bytes c32(32, 1);
  auto hybrid_vk = signer(Suite::Hybrid).verifying_key();

  // The algorithm number is judged before anything else, even before the key's form.
  auto alg = transcript::verify_transcript(Suite::Hybrid, signer(Suite::Classical).verifying_key(), hh3, 1, c32, 3,
                                           Bytes(10, 0));
  // The Classical key and the 10-byte signature are wrong here too, yet the error names the
  // algorithm and carries the refused number 3.
  ASSERT_FALSE(alg.has_value());
  EXPECT_EQ(alg.error().kind(), Kind::UnsupportedSignatureAlgorithm);
  EXPECT_EQ(alg.error().number(), 3);

  // Made under Max, this hash fits the Max calls below and doubles as the misfit for Hybrid in the
  // last check.
  auto hh4 = transcript::header_hash(Suite::Max, Bytes{1});
  Bytes c64(64, 1);
  auto form = transcript::verify_transcript(Suite::Max, hybrid_vk, hh4, 1, c64, 3, Bytes(34483, 0));
  EXPECT_EQ(form.error().kind(), Kind::BadSignature);
  // Key, algorithm and signature length suit Hybrid here, but the 64-byte commitment does not.
  auto len = transcript::verify_transcript(Suite::Hybrid, hybrid_vk, hh3, 1, c64, 2, Bytes(3373, 0));
  EXPECT_EQ(len.error().kind(), Kind::BadSignature);

  // Each signing call has one misfit: first the key, then the commitment, then the header hash.
  // The kind is InvalidKey even where the key itself is right.
  EXPECT_EQ(transcript::sign_transcript(Suite::Max, signer(Suite::Hybrid), hh4, 1, c64).error().kind(),
            Kind::InvalidKey);
  EXPECT_EQ(transcript::sign_transcript(Suite::Hybrid, signer(Suite::Hybrid), hh3, 1, c64).error().kind(),
            Kind::InvalidKey);
  EXPECT_EQ(transcript::sign_transcript(Suite::Hybrid, signer(Suite::Hybrid), hh4, 1, c32).error().kind(),
            Kind::InvalidKey);
}

TEST(ContextSignature, MaxKeyFormsAndLabelsDoNotCross) {
  const auto& k = signer(Suite::Max);
  auto vk = k.verifying_key();
  Bytes payload = {'r', 'e', 'c'};
  auto registry = context::sign_context(k, ContextKind::Registry, payload);
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->size(), 34483u);
  EXPECT_TRUE(context::verify_context(vk, ContextKind::Registry, payload, *registry));
  // Key, payload and signature stay the same and only the kind changes, so the kind must be bound
  // into what is signed.
  EXPECT_FALSE(context::verify_context(vk, ContextKind::Service, payload, *registry));
  EXPECT_FALSE(context::verify_context(vk, ContextKind::AccountRequest, payload, *registry));
  EXPECT_FALSE(context::verify_context(vk, ContextKind::Registry, Bytes{'r', 'e', 'd'}, *registry));

  auto request = context::sign_context(k, ContextKind::AccountRequest, payload);
  ASSERT_TRUE(request.has_value());
  // The same Max key gives a shorter form for this kind: 4691 bytes against 34483 for Registry.
  // Code that sizes buffers must go by kind as well as by key.
  EXPECT_EQ(request->size(), 4691u);
  EXPECT_TRUE(context::verify_context(vk, ContextKind::AccountRequest, payload, *request));
  EXPECT_FALSE(context::verify_context(vk, ContextKind::Grant, payload, *request));
  // The signed bytes are the max message: "KYV-2 " then the label.
  EXPECT_TRUE(vk.verify_raw(context::message(ContextKind::AccountRequest, keys::kind::MaxSign, payload), *request,
                            true));
}

TEST(ContextSignature, HybridSignsAndEd25519NeverTakesPart) {
  const auto& h = signer(Suite::Hybrid);
  Bytes payload = {'x'};
  auto sig = context::sign_context(h, ContextKind::Service, payload);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 3373u);
  EXPECT_TRUE(context::verify_context(h.verifying_key(), ContextKind::Service, payload, *sig));
  EXPECT_FALSE(context::verify_context(h.verifying_key(), ContextKind::Registry, payload, *sig));

  const auto& ed = signer(Suite::Classical);
  // A Classical key is turned away when signing, with a message about the key kind. Verification
  // below reports only BadSignature for the same key.
  auto refused = context::sign_context(ed, ContextKind::Registry, payload);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "wrong key kind for this operation");
  // Even a genuine Ed25519 signature over the context message is refused.
  auto raw = *ed.sign_raw(context::message(ContextKind::Registry, keys::kind::Ed25519, payload), false);
  // The signature was made by this very key over the Registry message, so the refusal rests on the
  // key kind and not on the bytes.
  auto r = context::verify_context(ed.verifying_key(), ContextKind::Registry, payload, raw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::BadSignature);
}
