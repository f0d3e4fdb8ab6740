/*
 * Turns launch arguments, file URLs and dropped URIs into paths, and decides which launches share
 * an instance. Paths from arguments and URLs go to hand_over, which keeps the sealed ones, queues
 * them and then alerts the pages. Dropped files take another way: drop_event puts them in an event
 * whatever their extension. The functions keep no state between calls.
 */
#include "handover.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "kyv_client/config.hpp"
#include "kyv_protocol/text.hpp"

namespace kyv_desktop::handover {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One form per file, whatever folder the launch started in and however the path was written.
std::filesystem::path profile_path(const std::filesystem::path& file, const std::filesystem::path& cwd) {
  // An absolute file replaces cwd in the join. Only the folder is resolved, and it need not exist;
  // the last component stays as written, so a configuration file that is itself a link keeps its
  // own name. If resolving fails, the path is only tidied as text.
  const std::filesystem::path whole = cwd / file;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(whole.parent_path(), ec);
  return ec ? whole.lexically_normal() : folder / whole.filename();
}

}  // namespace

std::optional<std::string> instance_id(const kyv_client::defaults::Environment& env, const std::filesystem::path& cwd) {
  const std::string builtin(config::kIdentifier);
  const auto given = env("KYV_CONFIG");
  if (!given) return builtin;
  if (given->empty()) return std::nullopt;
  const auto path = profile_path(*given, cwd);
  // Hides KYV_CONFIG from the lookup, so that resolve is not steered by the very value it is
  // compared with.
  const kyv_client::defaults::Environment without = [&env](const char* name) -> std::optional<std::string> {
    return std::string_view(name) == "KYV_CONFIG" ? std::nullopt : env(name);
  };
  // Both sides go through profile_path, so a different spelling of the default file still gives
  // the built-in identifier.
  if (const auto standard = kyv_client::config::Paths::resolve(std::nullopt, without);
      standard && profile_path(standard->config_file, cwd) == path)
    return builtin;
  // A bus name's element must not begin with a digit; 64 bits of the digest tell profiles apart.
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(), -1);
  // Sixteen hex digits are the 64 bits. The whole name is 40 characters, well within the 255 a bus
  // name may have.
  std::string id = builtin + ".profile_" + std::string(digest, 16);
  g_free(digest);
  return id;
}

bool is_sealed(const std::filesystem::path& path) {
  // Looks at the name alone, not the disk: "/a/b.KYV/" loses its slash, leaves "b.KYV" and counts
  // as sealed, while "b.kyv.txt" does not.
  std::string_view s = path.native();
  while (s.size() > 1 && s.ends_with('/')) s.remove_suffix(1);
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext[0]) == 'k' && ascii_lower(ext[1]) == 'y' && ascii_lower(ext[2]) == 'v';
}

std::vector<std::filesystem::path> file_args(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // "--" is dropped like any other option and does not end them, so a file named "-a.kyv" has to
    // be given as "./-a.kyv".
    if (args[i].starts_with('-')) continue;
    // Joining an empty argument would add a trailing slash to the folder, so cwd is used as it is.
    out.push_back(args[i].empty() ? cwd : cwd / args[i]);
  }
  return out;
}

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(ascii_lower(c));
  if (scheme != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host;
  for (char c : rest.substr(0, slash)) host.push_back(ascii_lower(c));
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view p = rest.substr(slash);
  // Cut before decoding, so an encoded "%23" or "%3F" in a file name stays part of it.
  if (const auto end = p.find_first_of("?#"); end != std::string_view::npos) p = p.substr(0, end);
  return std::filesystem::path(kyv_protocol::text::percent_decode(p));
}

void hand_over(Target& target, kyv_app::Pending& pending, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& p : paths)
    if (is_sealed(p)) kept.push_back(p);
  if (kept.empty()) return;
  // Every source hands over on the main thread, so one batch is never interleaved with another.
  for (auto& p : kept) pending.push(std::move(p));
  // The event carries no paths, so the queue must be filled first, or a page that reacts at once
  // would find nothing there.
  target.emit("open-file", kyv_app::Json(nullptr));
  target.present("main");
}

std::optional<kyv_app::Json> drop_event(const std::vector<std::string>& uris) {
  kyv_app::Json paths = kyv_app::Json::array();
  for (const auto& uri : uris) {
    const auto path = file_url_path(uri);
    if (!path) continue;
    const std::string& text = path->native();
    // With an explicit length the check also refuses a zero byte, as "%00" would give. One refused
    // path does not stop the others.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) continue;
    paths.push_back(text);
  }
  if (paths.empty()) return std::nullopt;
  kyv_app::Json event = kyv_app::Json::object();
  event["type"] = "drop";
  event["paths"] = std::move(paths);
  return event;
}

}  // namespace kyv_desktop::handover
