/*
 * Keeps the login session in a small JSON file and hands it out only while it is usable. save
 * replaces the file; load judges it by mode, size, form and expiry and removes one that fails, and
 * require turns the lack of a session into a not-logged-in error. token_exp stands apart: it only
 * reads the expiry a token states and checks no signature.
 */
#include "kyv_client/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "kyv_base/codec.hpp"
#include "state_file.hpp"

namespace kyv_client::session {
namespace {

namespace json = kyv_base::json;

void remove_quietly(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

}  // namespace

json::Result<Session> Session::read_json(const json::Json& v) {
  json::RecordReader r(v);
  Session s;
  s.id_token = r.req<std::string>("id_token");
  s.issuer = r.req<std::string>("issuer");
  s.sub = r.req<std::string>("sub");
  s.exp = r.req<std::int64_t>("exp");
  // The reads above return no error of their own, so s is handed out only once this has passed.
  KYV_JSON_TRY(r.finish());
  return s;
}

void Session::write_json(json::RecordWriter& w) const {
  w.field("id_token", id_token).field("issuer", issuer).field("sub", sub).field("exp", exp);
}

std::optional<Session> load(const std::filesystem::path& path, std::uint64_t now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask covers all group and other bits: 0600 passes, while 0640 leaves 040 and the file is
  // removed, since others may have read the token.
  if ((st.st_mode & 077) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSessionSize) {
    remove_quietly(path);
    return std::nullopt;
  }
  // The size is checked again while reading: the file may have grown since.
  auto text = detail::read_small_file(path, kMaxSessionSize);
  if (!text) {
    remove_quietly(path);
    return std::nullopt;
  }
  auto s = json::read_text<Session>(*text);
  // Compared without overflow: exp is signed, now is not.
  if (!s || static_cast<__int128>(s->exp) <= static_cast<__int128>(now) + kExpiryMargin) {
    remove_quietly(path);
    return std::nullopt;
  }
  return std::move(*s);
}

std::expected<void, ClientError> save(const std::filesystem::path& path, const Session& session) {
  return detail::replace_file(path, json::to_text(session));
}

std::expected<bool, ClientError> clear(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Nothing to remove is a success with false, so clearing twice is no error.
  if (errno == ENOENT) return false;
  return std::unexpected(ClientError(IoError::from_errno(errno)));
}

std::expected<Session, ClientError> require(const std::filesystem::path& path, std::uint64_t now) {
  auto s = load(path, now);
  // Missing, unreadable, malformed and expired sessions all look the same to the caller here.
  if (!s) return std::unexpected(ClientError::not_logged_in());
  return std::move(*s);
}

std::optional<std::int64_t> token_exp(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto payload = id_token.substr(first + 1);
  // Without a second dot, find gives npos and substr keeps the rest: "aa.bb.cc" and "aa.bb" both
  // yield "bb".
  payload = payload.substr(0, payload.find('.'));
  auto bytes = kyv_base::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(kyv_base::as_chars(*bytes));
  if (!doc) return std::nullopt;
  const json::Json& root = doc->root();
  if (!root.is_object()) return std::nullopt;
  auto it = root.find("exp");
  if (it == root.end()) return std::nullopt;
  auto exp = json::read_int(*it, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                            "exp");
  if (!exp) return std::nullopt;
  return *exp;
}

}  // namespace kyv_client::session
