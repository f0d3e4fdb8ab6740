#pragma once
// Validated names carried by sealed artifacts and key files.
#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <fmt/core.h>
#include "kyv_base/bytes.hpp"
#include "kyv_format/error.hpp"

namespace kyv_format::ident {

// 1 to 128 bytes of [a-z0-9-.:_], the first a letter or digit. Immutable once made.
class Identifier {
 public:
  static constexpr std::size_t kMaxLen = 128;

  // Refusal: InvalidIdentifier "identifier".
  [[nodiscard]] static std::expected<Identifier, error::FormatError> new_(std::string_view text);
  // Header bytes; refusal names the header field (`field` must be a static text).
  [[nodiscard]]
  static std::expected<Identifier, error::FormatError> from_wire(kyv_base::ByteView bytes, const char* field);
  // For literals known to be valid; aborts with "valid identifier" otherwise.
  static Identifier literal(std::string_view text);
  static bool is_valid(std::string_view text) noexcept;

  std::string_view as_str() const noexcept { return text_; }
  const std::string& str() const noexcept { return text_; }
  std::string to_string() const { return text_; }
  kyv_base::ByteView bytes() const noexcept { return kyv_base::as_bytes(text_); }
  std::size_t size() const noexcept { return text_.size(); }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const Identifier& id);

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace kyv_format::ident

template <>
struct std::hash<kyv_format::ident::Identifier> {
  std::size_t operator()(const kyv_format::ident::Identifier& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_str());
  }
};

template <>
struct fmt::formatter<kyv_format::ident::Identifier> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const kyv_format::ident::Identifier& id, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(id.as_str().data(), id.size()), ctx);
  }
};
