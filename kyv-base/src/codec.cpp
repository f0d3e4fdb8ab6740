/*
 * Turns bytes into hex or Base64 text and back. Both Base64 alphabets share encode and
 * decode_symbols; the public functions pick the table and the padding rule. Malformed text yields
 * no value, never a partial result.
 */
#include "kyv_base/codec.hpp"

#include <array>

namespace kyv_base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for a character that is no digit; lower case always passes, upper case only with
// HexCase::Either.
int hex_value(char c, HexCase accept) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accept == HexCase::Either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet, with -1 for every byte outside it. '=' is outside both, so stray padding is
// refused as a bad symbol.
std::array<int, 256> reverse_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::string encode(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = b.size() - i;
  // One byte fills two symbols, the last four bits zero: 0xff becomes "/w==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes symbols only (no padding); rejects a length of 1 mod 4 and non-zero leftover bits.
std::optional<Bytes> decode_symbols(std::string_view s, const std::array<int, 256>& t) {
  // A lone last symbol carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      // Keeps only the bits not yet written, so acc ends as the leftover: "Zw" gives 0x67 and
      // leaves 0, while "Zx" leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace

std::string hex_encode(ByteView b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (auto x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

std::optional<Bytes> hex_decode(std::string_view s, HexCase accept) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(s[2 * i], accept), lo = hex_value(s[2 * i + 1], accept);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = std::uint8_t((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(ByteView b) { return encode(b, kB64, true); }

std::optional<Bytes> base64_decode(std::string_view s) {
  static const auto t = reverse_table(kB64);
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Strips two '=' at most; a third stays in the symbols and fails the table lookup.
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  return decode_symbols(s.substr(0, s.size() - pad), t);
}

std::string base64url_encode(ByteView b) { return encode(b, kB64Url, false); }

std::optional<Bytes> base64url_decode(std::string_view s) {
  static const auto t = reverse_table(kB64Url);
  // No padding is stripped here, so text ending in '=' is refused.
  return decode_symbols(s, t);
}

}  // namespace kyv_base
