#pragma once
// Opening a file the program wrote with its default application, and showing one in the file
// manager. Only files this run produced are accepted; the application object decides.
#include <expected>
#include <filesystem>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"

namespace kyv_desktop::files {

// App::openable, then the default application through GIO, given the path's own bytes.
[[nodiscard]] std::expected<void, kyv_app::AppError> open_document(const kyv_app::App& app,
                                                                   const std::filesystem::path& path);
// App::produced, then the path resolved with links followed, shown selected by the file
// manager's D-Bus ShowItems, else its folder opened.
[[nodiscard]] std::expected<void, kyv_app::AppError> reveal(const kyv_app::App& app, const std::filesystem::path& path);

// The command bodies: {"path": text}; argument errors as ArgError.
[[nodiscard]] std::expected<void, kyv_app::CommandError> open_document_command(const kyv_app::App& app,
                                                                               const kyv_app::Json& args);
[[nodiscard]] std::expected<void, kyv_app::CommandError> reveal_command(const kyv_app::App& app,
                                                                        const kyv_app::Json& args);

}  // namespace kyv_desktop::files
