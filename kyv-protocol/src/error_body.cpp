#include "kyv_protocol/error_body.hpp"

#include <array>
#include <set>
#include <nlohmann/json.hpp>

namespace kyv_protocol::types {
namespace {

struct Entry {
  std::string_view code;
  std::string_view text;
};
constexpr std::array<Entry, kDenyReasonCount> kReasons{{
    {"invalid_request", "invalid request"},
    {"invalid_artifact", "invalid or untrusted artifact"},
    {"not_authorized", "not authorized"},
    {"expired_or_revoked", "artifact expired or revoked"},
    {"unavailable", "service unavailable"},
    {"already_opened", "already opened (this file can be opened once)"},
    {"declined", "the sender declined"},
    {"view_only", "this file is view-only; the sender hasn't allowed sharing"},
}};

// Streams the body once, keeping only the two top-level keys it knows; nested values of
// other keys are walked but never built.
class ErrorBodySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Value::Null, {}); }
  bool boolean(bool) override { return scalar(Value::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Value::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::Other, {}); }
  bool string(string_t& s) override { return scalar(Value::String, s); }
  bool binary(binary_t&) override { return scalar(Value::Other, {}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    else if (depth_ == 1 && !value_at_top(Value::Other, {})) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (k == "error") { if (seen_error_) return false; seen_error_ = true; current_ = Key::Error; }
      else if (k == "detail") { if (seen_detail_) return false; seen_detail_ = true; current_ = Key::Detail; }
      else {
        // A key given twice is refused even when it is one we skip.
        if (!other_keys_.insert(k).second) return false;
        current_ = Key::Other;
      }
    }
    return true;
  }
  bool end_object() override { --depth_; return true; }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the body must be an object
    if (depth_ == 1 && !value_at_top(Value::Other, {})) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { --depth_; return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<ErrorBody> result() const {
    if (!top_is_object_ || !error_) return std::nullopt;
    return ErrorBody{*error_, detail_};
  }

 private:
  enum class Value { Null, String, Other };
  enum class Key { Error, Detail, Other };

  bool scalar(Value v, std::string_view s) {
    if (depth_ == 0) return false;  // a bare scalar is not an error body
    if (depth_ == 1) return value_at_top(v, s);
    return true;
  }
  bool value_at_top(Value v, std::string_view s) {
    switch (current_) {
      case Key::Error:
        if (v != Value::String) return false;
        error_ = deny_reason_from_code(s);
        return error_.has_value();
      case Key::Detail:
        if (v == Value::String) detail_ = std::string(s);
        else if (v != Value::Null) return false;
        return true;
      case Key::Other:
        return true;
    }
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool seen_error_ = false, seen_detail_ = false;
  Key current_ = Key::Other;
  std::optional<DenyReason> error_;
  std::optional<std::string> detail_;
  std::set<std::string> other_keys_;
};

}  // namespace

std::string_view code(DenyReason r) { return kReasons[static_cast<std::size_t>(r)].code; }
std::string_view to_string(DenyReason r) { return kReasons[static_cast<std::size_t>(r)].text; }

std::optional<DenyReason> deny_reason_from_code(std::string_view c) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i].code == c) return static_cast<DenyReason>(i);
  return std::nullopt;
}

std::optional<ErrorBody> ErrorBody::read(std::string_view body) {
  ErrorBodySax sax;
  bool ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return sax.result();
}

}  // namespace kyv_protocol::types
