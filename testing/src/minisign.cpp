/*
 * Creates minisign keys and signatures with libsodium, in minisign's text layout with one more
 * Base64 layer around the whole. A signature text holds two Ed25519 signatures by the same key:
 * one over the data or its hash, and one that binds the trusted comment to the first. The random
 * key id appears in both the public key and the signature, which links them.
 */
#include "kyv_testing/minisign.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "double_util.hpp"
#include "kyv_base/codec.hpp"

namespace kyv_testing {
namespace {

using double_util::b64;

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Printed from the last byte to the first, as a little-endian number: the bytes 01 to 08 read
  // 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

}  // namespace

MinisignKey make_minisign_key() {
  if (sodium_init() < 0) std::abort();
  MinisignKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string minisign_public_setting(const MinisignKey& key) {
  // Two algorithm bytes, the 8-byte key id and the 32-byte key make 42 bytes before Base64.
  std::vector<std::uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
  return b64(fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key.key_id), b64(raw)));
}

std::string minisign_sign(const MinisignKey& key, kyv_base::ByteView data, std::string_view trusted_comment,
                          bool legacy) {
  std::array<std::uint8_t, 64> sig{};
  if (legacy) {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
  } else {
    std::array<std::uint8_t, 64> prehash{};
    crypto_generichash(prehash.data(), prehash.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, prehash.data(), prehash.size(), key.secret_key.data());
  }
  // "Ed" marks a signature over the data itself and "ED" one over its 64-byte BLAKE2b hash, so
  // this mark must agree with the branch taken above.
  std::vector<std::uint8_t> line{'E', legacy ? std::uint8_t('d') : std::uint8_t('D')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());

  // The raw 64 signature bytes and the comment's text go in, without the "trusted comment: "
  // label.
  std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), key.secret_key.data());
  return b64(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                         b64(line), trusted_comment, b64(std::vector<std::uint8_t>(global.begin(), global.end()))));
}

}  // namespace kyv_testing
