#pragma once
// What the shell knows about the program, fixed when it is built: identity, the main window,
// the content security policy, the scripts run in every page before its own, the updater's
// settings and the command permissions. Nothing here is read at run time.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acl.hpp"

namespace kyv_desktop::config {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kExecutableName = "kyv-desktop";
inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr std::string_view kIdentifier = "org.kyv.desktop";
inline constexpr std::string_view kDescription = "Seal files for chosen recipients and open the files sent to you";

// Pages are served from kyv://localhost/, commands are requests to ipc://localhost/<name>.
inline constexpr std::string_view kPageScheme = "kyv";
inline constexpr std::string_view kPageOrigin = "kyv://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// The policy as written: ten directives, no trailing semicolon.
inline constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

inline constexpr std::string_view kFreezePrototype = "Object.freeze(Object.prototype)";

struct Window {
  std::string label;
  std::string page;  // in the asset table
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

struct Context {
  Window main;
  // The policy sent with every HTML page: script-src extended by the scripts' hashes.
  std::string page_policy;
  // Run in every page at document start, in this order: the command bridge, then the freeze.
  std::string transport_script;
  std::string freeze_script;
  nlohmann::json updater;  // {"pubkey", "requireSignedVersion"}
  acl::Table permissions;
  bool developer_tools = false;
};

// Built once at start-up; reads no file and no environment variable. Fails only when the
// built-in asset table lacks its main page.
[[nodiscard]] std::expected<Context, std::string> build_context();

}  // namespace kyv_desktop::config
