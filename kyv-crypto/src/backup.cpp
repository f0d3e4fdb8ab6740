/*
 * Encrypts data under a password and opens it again. Sealing and opening both go through derive,
 * which checks the cost limits and then runs Argon2id to get the AEAD key. The head of a blob
 * holds the magic, the three costs, the salt and the nonce in clear, so the password and the blob
 * are enough to open it. The same head is the associated data, so a change to it makes opening
 * fail.
 */
#include "kyv_crypto/backup.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <argon2.h>

#include "kyv_base/byte_io.hpp"
#include "kyv_base/random.hpp"
#include "kyv_base/try.hpp"
#include "kyv_crypto/hash.hpp"

namespace kyv_crypto::backup {

using error::CryptoError;
using kyv_base::ByteView;
using kyv_base::Bytes;
using kyv_base::SecretBytes;

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'Y', 'V', 'B', 'A', 'K', '1', 0};
// Opening takes the costs from the blob before anything is authenticated, so these limits bound
// the memory and time a blob can demand; 1048576 KiB is 1 GiB.
constexpr std::uint32_t kMaxMemoryKiB = 1048576;
constexpr std::uint32_t kMaxPasses = 10;
constexpr std::uint32_t kMaxLanes = 4;
static_assert(kHeadLen == kMagic.size() + 3 * sizeof(std::uint32_t) + kSaltLen + kNonceLen);

// libargon2 wants non-const pointers it never writes through without the clearing flags;
// an empty input still needs a valid address.
std::uint8_t* in_ptr(ByteView b) {
  static std::uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data());
}

}  // namespace

namespace detail {

std::expected<void, CryptoError> check_params(const BackupParams& q) {
  if (q.m < 8 || q.m > kMaxMemoryKiB) return std::unexpected(CryptoError::invalid_key());
  if (q.t < 1 || q.t > kMaxPasses) return std::unexpected(CryptoError::invalid_key());
  if (q.p < 1 || q.p > kMaxLanes) return std::unexpected(CryptoError::invalid_key());
  // Argon2 needs at least 8 KiB per lane: m = 8 with p = 2 passes the checks above but fails here,
  // since 16 are required.
  if (static_cast<std::uint64_t>(q.m) < 8ull * q.p) return std::unexpected(CryptoError::invalid_key());
  return {};
}

bool argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated, const BackupParams& q,
              kyv_base::MutByteView out) {
  // The context holds 32-bit lengths, so a longer input would be silently cut by the casts below.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
      associated.size() > UINT32_MAX || out.size() > UINT32_MAX)
    return false;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = in_ptr(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = in_ptr(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : in_ptr(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated.empty() ? nullptr : in_ptr(associated);
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = q.t;
  ctx.m_cost = q.m;
  ctx.lanes = q.p;
  // Lanes are part of the result but threads are not, so all lanes can be filled by one thread.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const bool ok = argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
  if (!ok) kyv_base::cleanse(out.data(), out.size());
  return ok;
}

}  // namespace detail

std::expected<SecretBytes, CryptoError> derive(ByteView password, ByteView salt, const BackupParams& params) {
  KYV_TRY(detail::check_params(params));
  SecretBytes key(kKeyLen);
  if (!detail::argon2id(password, salt, {}, {}, params, key.mut_view()))
    return std::unexpected(CryptoError::invalid_key());
  return key;
}

std::expected<Bytes, CryptoError> seal_with_password(ByteView password, ByteView plaintext,
                                                     const BackupParams& params) {
  std::array<std::uint8_t, kSaltLen> salt;
  std::array<std::uint8_t, kNonceLen> nonce;
  // A fresh salt gives each blob its own key, even when the password repeats.
  kyv_base::fill_random(salt);
  kyv_base::fill_random(nonce);

  KYV_TRY_LET(key, derive(password, salt, params));

  kyv_base::ByteWriter w(kHeadLen + plaintext.size() + aead::kTagLen);
  w.bytes(kMagic).u32le(params.m).u32le(params.t).u32le(params.p).bytes(salt).bytes(nonce);
  Bytes blob = std::move(w).finish();

  // The resize keeps the head and adds room for ciphertext and tag. It may move the storage, so
  // the views are taken only afterwards.
  blob.resize(kHeadLen + plaintext.size() + aead::kTagLen);
  const ByteView head = ByteView(blob).first(kHeadLen);
  if (!aead::seal_into(key.view(), nonce, head, plaintext, kyv_base::MutByteView(blob).subspan(kHeadLen)))
    return std::unexpected(CryptoError::encryption());
  return blob;
}

std::expected<kyv_base::SecretVec, CryptoError> open_with_password(ByteView password, ByteView blob) {
  kyv_base::ByteReader r(blob);
  const auto magic = r.fixed<kMagic.size()>();
  // Reads follow the order in which sealing wrote the fields. Their results are tested together
  // below, before any is dereferenced.
  const auto m = r.u32le(), t = r.u32le(), p = r.u32le();
  const auto salt = r.bytes(kSaltLen);
  const auto nonce = r.bytes(kNonceLen);
  if (blob.size() < kMinBlobLen || !magic || *magic != kMagic || !m || !t || !p || !salt || !nonce)
    return std::unexpected(CryptoError::invalid_key());
  KYV_TRY_LET(key, derive(password, *salt, BackupParams{*m, *t, *p}));
  // The whole head is the associated data; the rest is ciphertext and tag.
  auto plain = aead::open(key.view(), *nonce, blob.first(kHeadLen), r.rest());
  // A wrong password and altered ciphertext both end here, indistinguishable to the caller.
  if (!plain) return std::unexpected(CryptoError::decryption());
  return std::move(*plain);
}

}  // namespace kyv_crypto::backup
