#pragma once
// Opening a file the program wrote with its default application, and showing one in the file
// manager. Only files this run produced are accepted; the application object decides.
#include <expected>
#include <filesystem>

#include "kyv_app/error.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/shell.hpp"

namespace kyv_desktop::files {

// App::openable, then the default application through GIO, given the path's own bytes.
[[nodiscard]] std::expected<void, kyv_app::AppError> open_document(const kyv_app::App& app,
                                                                   const std::filesystem::path& path);
// App::produced, then the path resolved with links followed, shown selected by the file
// manager's D-Bus ShowItems, else its folder opened.
[[nodiscard]] std::expected<void, kyv_app::AppError> reveal(const kyv_app::App& app, const std::filesystem::path& path);

// The progress sink of the command `open`: each step it is given goes to every window as the
// event "open-progress"; an event that cannot be delivered is dropped and the open goes on.
kyv_app::lib::ProgressSink progress_sink(kyv_app::Handle& handle);

// The command bodies: {"path": text}; argument errors as ArgError.
[[nodiscard]] std::expected<void, kyv_app::CommandError> open_document_command(const kyv_app::App& app,
                                                                               const kyv_app::Json& args);
[[nodiscard]] std::expected<void, kyv_app::CommandError> reveal_command(const kyv_app::App& app,
                                                                        const kyv_app::Json& args);

}  // namespace kyv_desktop::files
