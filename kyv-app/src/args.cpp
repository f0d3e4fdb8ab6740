/*
 * Turns the JSON arguments of a command into typed C++ values. The readers of required values
 * fetch theirs through get, while the two opt_ readers look the key up themselves so that absence
 * is no error. Each reader then hands the value to a kyv_base::json reader or checks it itself,
 * and passes a failure to invalid, which words it with the command and the key. No state changes
 * between calls, so keys may be read in any order.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "kyv_base/json_record.hpp"

namespace kyv_app::detail {

namespace json = kyv_base::json;

std::expected<const Json*, ArgError> Args::get(std::string_view key) const {
  // Arguments that are not an object count as having no keys, so they give the missing-key error
  // below.
  const Json* v = args_.is_object() ? json::find(args_, key) : nullptr;
  // For command send without req the text is "invalid args `req` for command `send`: command send
  // missing required key req".
  if (!v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

ArgError Args::invalid(std::string_view key, std::string_view why) const {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why)};
}

std::expected<bool, ArgError> Args::boolean(std::string_view key) const {
  KYV_TRY_LET(v, get(key));
  auto b = json::read_bool(*v);
  if (!b) return std::unexpected(invalid(key, b.error().message()));
  return *b;
}

// max is inclusive: u32 takes 4294967295. A signed value that is negative or above max skips the
// shortcut and goes to read_uint, whose error is reported.
std::expected<std::uint64_t, ArgError> Args::whole(std::string_view key, std::uint64_t max,
                                                   std::string_view what) const {
  KYV_TRY_LET(v, get(key));
  // A value built in code rather than parsed may hold a non-negative number as signed.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v->get<std::int64_t>()) <= max)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  auto n = json::read_uint(*v, max, what);
  if (!n) return std::unexpected(invalid(key, n.error().message()));
  return *n;
}

std::expected<std::uint32_t, ArgError> Args::u32(std::string_view key) const {
  KYV_TRY_LET(n, whole(key, std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast relies on whole having held n to the 32-bit maximum.
  return static_cast<std::uint32_t>(n);
}

std::expected<std::uint64_t, ArgError> Args::u64(std::string_view key) const {
  return whole(key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::expected<std::string, ArgError> Args::text(std::string_view key) const {
  KYV_TRY_LET(v, get(key));
  auto s = json::read_string(*v);
  if (!s) return std::unexpected(invalid(key, s.error().message()));
  return std::move(*s);
}

std::expected<std::filesystem::path, ArgError> Args::path(std::string_view key) const {
  KYV_TRY_LET(s, text(key));
  return std::filesystem::path(std::move(s));
}

std::expected<std::optional<std::string>, ArgError> Args::opt_text(std::string_view key) const {
  // get is not used here because it would turn a missing key into an error; a value of the wrong
  // type still fails.
  const Json* v = args_.is_object() ? json::find(args_, key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::read_string(*v);
  if (!s) return std::unexpected(invalid(key, s.error().message()));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::optional<std::int64_t>, ArgError> Args::opt_i64(std::string_view key) const {
  const Json* v = args_.is_object() ? json::find(args_, key) : nullptr;
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto n = json::JsonRead<std::int64_t>::read(*v);
  if (!n) return std::unexpected(invalid(key, n.error().message()));
  return std::optional<std::int64_t>(*n);
}

std::expected<std::vector<std::string>, ArgError> Args::texts(std::string_view key) const {
  KYV_TRY_LET(v, get(key));
  auto list = json::JsonRead<std::vector<std::string>>::read(*v);
  if (!list) return std::unexpected(invalid(key, list.error().message()));
  return std::move(*list);
}

std::expected<kyv_base::SecretText, ArgError> Args::secret(std::string_view key) const {
  KYV_TRY_LET(v, get(key));
  // The type must be checked before get_ref, which throws on a mismatch.
  if (!v->is_string()) {
    auto s = json::read_string(*v);  // only for its wording of the wrong type
    return std::unexpected(invalid(key, s ? "expected a string" : s.error().message()));
  }
  // A reference into the JSON value, so no temporary std::string is made on the way to the
  // SecretText.
  const auto& s = v->get_ref<const std::string&>();
  return kyv_base::SecretText(s.data(), s.size());
}

std::expected<std::size_t, ArgError> Args::one_of(std::string_view key,
                                                  std::span<const std::string_view> names) const {
  KYV_TRY_LET(v, get(key));
  auto i = json::read_variant(*v, names);
  if (!i) return std::unexpected(invalid(key, i.error().message()));
  return *i;
}

}  // namespace kyv_app::detail
