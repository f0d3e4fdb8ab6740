#pragma once
// Reading a command's arguments by key, as the command bridge does: a key that is missing
// or holds the wrong type is the bridge's own error, naming the command and the key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kyv_app/error.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_base/json_record.hpp"

namespace kyv_app::detail {

class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  [[nodiscard]] std::expected<bool, ArgError> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint32_t, ArgError> u32(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, ArgError> u64(std::string_view key) const;
  [[nodiscard]] std::expected<std::string, ArgError> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::filesystem::path, ArgError> path(std::string_view key) const;
  // Absent or null: none; else a text.
  [[nodiscard]] std::expected<std::optional<std::string>, ArgError> opt_text(std::string_view key) const;
  // Absent or null: none; else a signed 64-bit integer.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, ArgError> opt_i64(std::string_view key) const;
  [[nodiscard]] std::expected<std::vector<std::string>, ArgError> texts(std::string_view key) const;
  // A text copied straight into a wiping buffer: a password never passes through a plain one.
  [[nodiscard]] std::expected<kyv_base::SecretText, ArgError> secret(std::string_view key) const;
  // A record read by its own reader.
  template <class T>
  [[nodiscard]] std::expected<T, ArgError> record(std::string_view key) const {
    return record_with(key, [](const Json& v) { return kyv_base::json::JsonRead<T>::read(v); });
  }
  // A record read by `read`, a kyv_base::json::Result<T>(const Json&).
  template <class F>
  [[nodiscard]] auto record_with(std::string_view key, F&& read) const
      -> std::expected<typename std::invoke_result_t<F, const Json&>::value_type, ArgError> {
    KYV_TRY_LET(v, get(key));
    auto r = read(*v);
    if (!r) {
      const auto& e = r.error();
      return std::unexpected(invalid(key, e.path().empty() ? e.message() : e.message() + " at " + e.path()));
    }
    return std::move(*r);
  }
  // A text that is one of `names`: its index.
  [[nodiscard]] std::expected<std::size_t, ArgError> one_of(std::string_view key,
                                                            std::span<const std::string_view> names) const;

 private:
  [[nodiscard]] std::expected<const Json*, ArgError> get(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, ArgError> whole(std::string_view key, std::uint64_t max,
                                                             std::string_view what) const;
  ArgError invalid(std::string_view key, std::string_view why) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace kyv_app::detail
