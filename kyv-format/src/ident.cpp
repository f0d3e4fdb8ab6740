/*
 * Accepts or rejects identifier bytes by one ASCII rule and wraps accepted ones in an owned
 * string. The text constructor, the wire constructor and is_valid all go through valid(), so they
 * agree on every input. Refusals come back as a FormatError, except in literal(), which aborts the
 * process.
 */
#include "kyv_format/ident.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace kyv_format::ident {
namespace {

constexpr bool lead_ok(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool body_ok(unsigned char c) { return lead_ok(c) || c == '-' || c == '.' || c == ':' || c == '_'; }

bool valid(kyv_base::ByteView b) noexcept {
  if (b.empty() || b.size() > Identifier::kMaxLen) return false;
  // The first byte has a narrower set than the rest: "a-b" passes, while "-a" and "A" are refused.
  if (!lead_ok(b[0])) return false;
  for (auto c : b)
    if (!body_ok(c)) return false;
  return true;
}

}  // namespace

bool Identifier::is_valid(std::string_view text) noexcept { return valid(kyv_base::as_bytes(text)); }

std::expected<Identifier, error::FormatError> Identifier::new_(std::string_view text) {
  if (!is_valid(text)) return std::unexpected(error::FormatError::invalid_identifier("identifier"));
  return Identifier(std::string(text));
}

// The caller's field name goes into the error.
std::expected<Identifier, error::FormatError> Identifier::from_wire(kyv_base::ByteView bytes, const char* field) {
  if (!valid(bytes)) return std::unexpected(error::FormatError::invalid_identifier(field));
  return Identifier(std::string(kyv_base::as_chars(bytes)));
}

Identifier Identifier::literal(std::string_view text) {
  auto id = new_(text);
  if (!id) {
    std::fputs("valid identifier\n", stderr);
    std::abort();
  }
  return std::move(*id);
}

std::ostream& operator<<(std::ostream& os, const Identifier& id) { return os << id.as_str(); }

}  // namespace kyv_format::ident
