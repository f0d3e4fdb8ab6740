#pragma once
// Integers at bare pointers, for tests that build or patch wire bytes by hand. The formats are
// read and written through ByteReader and ByteWriter (byte_io.hpp).
#include <cstdint>
#include "kyv_base/bytes.hpp"

namespace kyv_base {

inline void put_le16(Bytes& o, std::uint16_t v) { o.push_back(v & 0xff); o.push_back(v >> 8); }
inline void put_le32(Bytes& o, std::uint32_t v) { for (int i = 0; i < 4; ++i) o.push_back((v >> (8 * i)) & 0xff); }
inline void put_le64(Bytes& o, std::uint64_t v) { for (int i = 0; i < 8; ++i) o.push_back((v >> (8 * i)) & 0xff); }
inline std::uint16_t get_le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t get_le64(const std::uint8_t* p) { return std::uint64_t(get_le32(p)) | (std::uint64_t(get_le32(p + 4)) << 32); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (56 - 8 * i)); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i)); }

}  // namespace kyv_base
