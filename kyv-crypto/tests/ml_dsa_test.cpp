// ML-DSA-65 / ML-DSA-87 against the Wycheproof signing-from-seed and verification files, plus the
// properties those files cannot show (hedged signatures differ, round trips, context binding).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "kyv_base/codec.hpp"
#include "kyv_base/random.hpp"
#include "kyv_crypto/ml_dsa.hpp"
#include "kyv_testing/vectors.hpp"
#include "code_paths.hpp"

using namespace kyv_crypto::ml_dsa;
using kyv_base::Bytes;
using kyv_testing::unhex;

namespace {

// A missing key and an empty string both read as empty bytes. That suits optional fields such as
// ctx, but where the difference matters, as for msg, the callers ask contains themselves.
Bytes field(const nlohmann::json& t, const char* key) {
  return t.contains(key) && t[key].is_string() ? unhex(t[key].get<std::string>()) : Bytes{};
}

// Every case must come out as the file says: valid signatures reproduced byte for byte (and
// accepted by the verifier), invalid seeds and contexts refused.
void run_sign_file(const nlohmann::json& j, ParamSet ps) {
  int checked = 0;
  for (const auto& g : j["testGroups"]) {
    Bytes seed = field(g, "privateSeed");
    Bytes pk = field(g, "publicKey");
    // One key serves the whole group. If the seed is refused, key is empty and no test in the
    // group may be marked valid.
    auto key = PrivateKey::from_seed(ps, seed);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const bool valid = t["result"] == "valid";
      // Counted before any early continue, so the total at the end covers refused cases too.
      ++checked;
      if (!key) {
        EXPECT_FALSE(valid) << "seed of " << seed.size() << " bytes refused";
        continue;
      }
      if (!pk.empty()) {
        EXPECT_EQ(Bytes(key->public_key().begin(), key->public_key().end()), pk);
      }
      // Without rnd the signature is the deterministic variant, which ML-DSA defines as 32 zero
      // bytes of randomness. That is what makes a byte-for-byte comparison with the file possible.
      Bytes rnd = t.contains("rnd") ? field(t, "rnd") : Bytes(32, 0);
      // Cases without msg carry mu, the 64-byte digest that ML-DSA signs internally, so they enter
      // past the step that hashes message and context.
      std::optional<Bytes> sig = t.contains("msg") ? key->sign(field(t, "msg"), field(t, "ctx"), rnd)
                                                   : key->sign_mu(field(t, "mu"), rnd);
      // The key was good here, so the refusal must come from signing itself, for instance over a
      // context that is too long.
      if (!valid) {
        EXPECT_FALSE(sig.has_value());
        continue;
      }
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(*sig, field(t, "sig"));
      // The verifier is built from the key's own encoded public half, so this also works for
      // groups that list no publicKey.
      auto pub = PublicKey::decode(ps, key->public_key());
      ASSERT_TRUE(pub.has_value());
      if (t.contains("msg")) {
        EXPECT_TRUE(pub->verify(field(t, "msg"), field(t, "ctx"), *sig));
      } else {
        EXPECT_TRUE(pub->verify_mu(field(t, "mu"), *sig));
      }
    }
  }
  // Compares with the file's own total, so a group or test that was skipped over cannot pass
  // unnoticed.
  EXPECT_EQ(checked, j["numberOfTests"].get<int>());
}

void run_verify_file(const nlohmann::json& j, ParamSet ps) {
  int checked = 0;
  for (const auto& g : j["testGroups"]) {
    // A public key that does not decode leaves pub empty, which makes ok false for all tests of
    // the group, as if each signature had been refused.
    auto pub = PublicKey::decode(ps, field(g, "publicKey"));
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>());
      ++checked;
      const std::string result = t["result"];
      bool ok = pub && pub->verify(field(t, "msg"), field(t, "ctx"), field(t, "sig"));
      // A result other than valid or invalid is counted but not judged.
      if (result == "valid") {
        EXPECT_TRUE(ok);
      } else if (result == "invalid") {
        EXPECT_FALSE(ok);
      }
    }
  }
  EXPECT_EQ(checked, j["numberOfTests"].get<int>());
}

}  // namespace

// The known-answer files run on both code paths.
class MlDsaVectors : public CodePaths {};
KYV_ON_BOTH_CODE_PATHS(MlDsaVectors);

TEST_P(MlDsaVectors, Sign65FromSeed) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-mldsa_65_sign_seed_test.json");
  run_sign_file(j, ParamSet::MlDsa65);
}

TEST_P(MlDsaVectors, Sign87FromSeed) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-mldsa_87_sign_seed_test.json");
  run_sign_file(j, ParamSet::MlDsa87);
}

TEST_P(MlDsaVectors, Verify65) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-mldsa_65_verify_test.json");
  run_verify_file(j, ParamSet::MlDsa65);
}

TEST_P(MlDsaVectors, Verify87) {
  KYV_VECTOR_OR_SKIP(j, "wycheproof-mldsa_87_verify_test.json");
  run_verify_file(j, ParamSet::MlDsa87);
}

// Hedged signatures differ, each verifies, and each is bound to message, context and interface.
TEST(MlDsa, HedgedRoundTripAndBinding) {
  for (ParamSet ps : {ParamSet::MlDsa65, ParamSet::MlDsa87}) {
    auto seed = kyv_base::random_vec(32);
    auto key = PrivateKey::from_seed(ps, seed);
    ASSERT_TRUE(key);
    auto pub = PublicKey::decode(ps, key->public_key());
    ASSERT_TRUE(pub);
    const Bytes msg = {'m', 's', 'g'}, ctx = {'K', 'Y', 'V', '-', '2'};
    // Message, context and key are equal in both calls; only the 32 random bytes differ, so they
    // alone account for two different signatures.
    auto a = key->sign(msg, ctx, kyv_base::random_vec(32));
    auto b = key->sign(msg, ctx, kyv_base::random_vec(32));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), signature_len(ps));
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(pub->verify(msg, ctx, *a));
    EXPECT_TRUE(pub->verify(msg, ctx, *b));
    EXPECT_FALSE(pub->verify(msg, {}, *a));
    EXPECT_FALSE(pub->verify(Bytes{'m', 's', 'h'}, ctx, *a));
    // Signing puts a zero byte, the context length and the context in front of the message. The
    // internal interface adds none of these, so the bare msg is a different input there.
    EXPECT_FALSE(pub->verify_internal(msg, *a));
    // The same seed gives the same key.
    EXPECT_TRUE(std::ranges::equal(PrivateKey::from_seed(ps, seed)->public_key(), key->public_key()));
    // Contexts longer than 255 bytes are refused on both sides.
    const Bytes long_ctx(256, 'x');
    EXPECT_FALSE(key->sign(msg, long_ctx, Bytes(32, 0)).has_value());
    EXPECT_FALSE(pub->verify(msg, long_ctx, *a));
  }
}

namespace {

// Second opinion from pyca/cryptography (OpenSSL's ML-DSA): it derives the key from the same seed,
// checks our hedged signatures and signs for our verifier. Prints "skip" when the module is absent.
constexpr const char* kPyCheck = R"(
import json, sys
try:
    from cryptography.hazmat.primitives.asymmetric import mldsa
except Exception:
    print("skip"); sys.exit(0)
cases = json.load(open(sys.argv[1]))
out = []
for c in cases:
    cls = mldsa.MLDSA65PrivateKey if c["set"] == 65 else mldsa.MLDSA87PrivateKey
    sk = cls.from_seed_bytes(bytes.fromhex(c["seed"]))
    pk = sk.public_key()
    msg, ctx = bytes.fromhex(c["msg"]), bytes.fromhex(c["ctx"])
    try:
        pk.verify(bytes.fromhex(c["sig"]), msg, ctx)
        ok = True
    except Exception:
        ok = False
    out.append({"pk": pk.public_bytes_raw().hex(), "ok": ok, "sig": sk.sign(msg, ctx).hex()})
print(json.dumps(out))
)";

}  // namespace

TEST(MlDsa, AgreesWithPycaCryptography) {
  namespace fs = std::filesystem;
  // The random suffix keeps test runs that happen at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("kyv-mldsa-" + kyv_base::hex_encode(kyv_base::random_vec(8)));
  fs::create_directories(dir);
  // The destructor removes the directory on each way out, including the early returns made by
  // GTEST_SKIP and the ASSERT macros.
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  // 134 to 137 surround 136, the SHAKE256 block size, and 255 is the longest context allowed.
  const std::size_t msg_lens[] = {0, 1, 71, 134, 135, 136, 137, 300, 1000};
  const std::size_t ctx_lens[] = {0, 1, 5, 6, 255};
  nlohmann::json cases = nlohmann::json::array();
  std::vector<Bytes> msgs, ctxs;
  // 2 and 9 share no factor, so 18 rounds pair each parameter set with each message length exactly
  // once, and each set also meets all five context lengths. Round 7, for example, is ML-DSA-87
  // with a 300-byte message and a 5-byte context.
  for (int i = 0; i < 18; ++i) {
    const ParamSet ps = i % 2 ? ParamSet::MlDsa87 : ParamSet::MlDsa65;
    Bytes seed = kyv_base::random_vec(32);
    Bytes msg = kyv_base::random_vec(msg_lens[i % std::size(msg_lens)]);
    Bytes ctx = kyv_base::random_vec(ctx_lens[i % std::size(ctx_lens)]);
    auto sig = PrivateKey::from_seed(ps, seed)->sign(msg, ctx, kyv_base::random_vec(32));
    ASSERT_TRUE(sig);
    cases.push_back({{"set", i % 2 ? 87 : 65},
                     {"seed", kyv_base::hex_encode(seed)},
                     {"msg", kyv_base::hex_encode(msg)},
                     {"ctx", kyv_base::hex_encode(ctx)},
                     {"sig", kyv_base::hex_encode(*sig)}});
  }
  // Each stream is a temporary that closes at the end of its statement, so both files are fully
  // written before Python starts.
  std::ofstream(dir / "cases.json") << cases.dump();
  std::ofstream(dir / "check.py") << kPyCheck;
  const std::string cmd = "python3 '" + (dir / "check.py").string() + "' '" + (dir / "cases.json").string() + "' > '" +
                          (dir / "out.json").string() + "' 2>/dev/null";
  // A signature that Python refuses does not end up here: the script catches that and reports ok
  // as false, which the loop below turns into a failure.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "skipped: python3 with pyca/cryptography not runnable";
  std::ifstream in(dir / "out.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With start position 0, rfind is a prefix test, so the newline that print adds does no harm.
  if (text.rfind("skip", 0) == 0) GTEST_SKIP() << "skipped: pyca/cryptography has no ML-DSA";
  auto out = nlohmann::json::parse(text);
  ASSERT_EQ(out.size(), cases.size());
  // The script appends one result per case in input order, so index i refers to the same case in
  // both arrays.
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const ParamSet ps = cases[i]["set"] == 87 ? ParamSet::MlDsa87 : ParamSet::MlDsa65;
    auto key = PrivateKey::from_seed(ps, unhex(cases[i]["seed"]));
    EXPECT_EQ(kyv_base::hex_encode(key->public_key()), out[i]["pk"].get<std::string>());
    EXPECT_TRUE(out[i]["ok"].get<bool>());
    auto pub = PublicKey::decode(ps, key->public_key());
    // Python draws its own randomness when signing, so its signature cannot be compared with ours
    // and is verified instead.
    EXPECT_TRUE(pub->verify(unhex(cases[i]["msg"]), unhex(cases[i]["ctx"]), unhex(out[i]["sig"])));
  }
}
