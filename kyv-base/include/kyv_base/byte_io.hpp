#pragma once
// Bounded reading and writing of the binary formats. Integers are little-endian.
//
// ByteReader: every read is judged against what remains; a read that does not fit returns
// nullopt and consumes nothing. A length prefix yields a child reader over exactly the bytes
// it announces, so no caller does offset arithmetic or hands a bare pointer to a decoder.
//
// ByteWriter: appends to one buffer; a prefixed part writes its length once the part is
// written. The part must fit its prefix: callers bound it before they write it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include "kyv_base/bytes.hpp"

namespace kyv_base {

class ByteReader {
 public:
  explicit ByteReader(ByteView v) noexcept : v_(v) {}

  std::size_t remaining() const noexcept { return v_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == v_.size(); }

  [[nodiscard]] std::optional<ByteView> bytes(std::size_t n) noexcept {
    if (remaining() < n) return std::nullopt;
    const ByteView out = v_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Everything left; the reader is at its end afterwards.
  [[nodiscard]] ByteView rest() noexcept { return *bytes(remaining()); }

  template <std::size_t N>
  [[nodiscard]] std::optional<std::array<std::uint8_t, N>> fixed() noexcept {
    const auto b = bytes(N);
    if (!b) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), b->data(), N);
    return out;
  }

  [[nodiscard]] std::optional<std::uint8_t> u8() noexcept { return uint_le<std::uint8_t>(); }
  [[nodiscard]] std::optional<std::uint16_t> u16le() noexcept { return uint_le<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> u32le() noexcept { return uint_le<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> u64le() noexcept { return uint_le<std::uint64_t>(); }

  // A child reader over the len bytes after a len prefix; nullopt (nothing consumed) when
  // the prefix or the bytes it announces run past the end.
  [[nodiscard]] std::optional<ByteReader> prefixed_u8() noexcept { return prefixed<std::uint8_t>(); }
  [[nodiscard]] std::optional<ByteReader> prefixed_u16le() noexcept { return prefixed<std::uint16_t>(); }
  [[nodiscard]] std::optional<ByteReader> prefixed_u32le() noexcept { return prefixed<std::uint32_t>(); }

 private:
  template <class T>
  std::optional<T> uint_le() noexcept {
    const auto b = bytes(sizeof(T));
    if (!b) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = T(v | (T((*b)[i]) << (8 * i)));
    return v;
  }
  template <class T>
  std::optional<ByteReader> prefixed() noexcept {
    const std::size_t start = pos_;
    const auto n = uint_le<T>();
    if (!n) return std::nullopt;
    const auto b = bytes(*n);
    if (!b) {
      pos_ = start;
      return std::nullopt;
    }
    return ByteReader(*b);
  }

  ByteView v_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) { return uint_le(v); }
  ByteWriter& u16le(std::uint16_t v) { return uint_le(v); }
  ByteWriter& u32le(std::uint32_t v) { return uint_le(v); }
  ByteWriter& u64le(std::uint64_t v) { return uint_le(v); }
  ByteWriter& bytes(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

  // Writes a length prefix, then what `part(*this)` writes, then sets the prefix to that length.
  template <class F>
  ByteWriter& prefixed_u8(F&& part) { return prefixed<std::uint8_t>(std::forward<F>(part)); }
  template <class F>
  ByteWriter& prefixed_u16le(F&& part) { return prefixed<std::uint16_t>(std::forward<F>(part)); }
  template <class F>
  ByteWriter& prefixed_u32le(F&& part) { return prefixed<std::uint32_t>(std::forward<F>(part)); }

  std::size_t size() const noexcept { return out_.size(); }
  ByteView view() const noexcept { return out_; }
  [[nodiscard]] Bytes finish() && { return std::move(out_); }

 private:
  template <class T>
  ByteWriter& uint_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  template <class T, class F>
  ByteWriter& prefixed(F&& part) {
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(T));
    part(*this);
    const T len = T(out_.size() - at - sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out_[at + i] = std::uint8_t(len >> (8 * i));
    return *this;
  }

  Bytes out_;
};

}  // namespace kyv_base
