/*
 * Passes files to the desktop, to be opened by their default application or shown in the file
 * manager. A command body reads the path from its JSON arguments, then the application object
 * accepts or refuses it, and only an accepted path is turned into a URI for GIO or D-Bus. Refusals
 * and failures return as error values.
 */
#include "files.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"

namespace kyv_desktop::files {
namespace {

using kyv_app::AppError;

// Takes void* so that one deleter serves every GObject type; unique_ptr does not call it for null.
struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Consumes the error: the text is copied before the free, and the caller must not touch the
// pointer afterwards. A null error gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// The file's URI from the path's own bytes, so a name that is not UTF-8 is not altered.
std::string file_uri(const std::filesystem::path& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  char* uri = g_file_get_uri(file.get());
  std::string out = uri;
  g_free(uri);
  return out;
}

// Success means the launch was accepted, not that the application managed to read the file.
std::expected<void, AppError> launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(AppError::other(take_error(error, "cannot open the file")));
  return {};
}

// False is no error for the user: reveal then opens the folder instead. The call blocks its thread
// for up to 5000 ms, and the failure paths use take_error just to free the error.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    take_error(error, "");
    return false;
  }
  // The "^as" format reads up to a null pointer, so the list must end with one.
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    take_error(error, "");
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Arguments that are not an object count as lacking the key. For "reveal" the text is then
// "invalid args `path` for command `reveal`: command reveal missing required key path".
std::expected<std::filesystem::path, kyv_app::CommandError> read_path(std::string_view command,
                                                                      const kyv_app::Json& args) {
  const auto* v = args.is_object() ? kyv_base::json::find(args, "path") : nullptr;
  auto s = v ? kyv_base::json::read_string(*v) : kyv_base::json::Result<std::string>();
  if (!v || !s) {
    const std::string why = v ? s.error().message() : fmt::format("command {} missing required key path", command);
    return std::unexpected(kyv_app::ArgError{fmt::format("invalid args `path` for command `{}`: {}", command, why)});
  }
  return std::filesystem::path(std::move(*s));
}

}  // namespace

std::expected<void, AppError> open_document(const kyv_app::App& app, const std::filesystem::path& path) {
  KYV_TRY_LET(p, app.openable(path));
  return launch(file_uri(p));
}

std::expected<void, AppError> reveal(const kyv_app::App& app, const std::filesystem::path& path) {
  KYV_TRY_LET(p, app.produced(path));
  std::error_code ec;
  // canonical needs an existing file, so one deleted since it was written is reported here, before
  // the file manager is asked.
  const auto resolved = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(AppError::other(fmt::format("{}: {}", p.string(), ec.message())));
  if (show_items(file_uri(resolved))) return {};
  // The folder of the resolved file, so for a link it is the target's folder that opens.
  return launch(file_uri(resolved.parent_path()));
}

std::expected<void, kyv_app::CommandError> open_document_command(const kyv_app::App& app, const kyv_app::Json& args) {
  KYV_TRY_LET(path, read_path("open_document", args));
  KYV_TRY(open_document(app, path));
  return {};
}

std::expected<void, kyv_app::CommandError> reveal_command(const kyv_app::App& app, const kyv_app::Json& args) {
  KYV_TRY_LET(path, read_path("reveal", args));
  KYV_TRY(reveal(app, path));
  return {};
}

// The sink keeps a reference to the handle, which must therefore outlive it.
kyv_app::lib::ProgressSink progress_sink(kyv_app::Handle& handle) {
  return [&handle](const kyv_app::lib::Progress& p) { handle.emit("open-progress", p.to_json()); };
}

}  // namespace kyv_desktop::files
