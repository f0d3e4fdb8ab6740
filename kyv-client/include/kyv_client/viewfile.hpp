#pragma once
// The view-only package: a zip of one display document ("display.pdf", an image or plain
// text) and, when the file had to be converted, the file itself under "original/". The sender
// makes it from a file; the recipient reads it as hostile input, strictly and within limits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zip.h>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"

namespace kyv_client::viewfile {

inline constexpr std::uint64_t kMaxDisplayBytes = 104857600;   // 100 MiB
inline constexpr std::uint64_t kMaxOriginalBytes = 268435456;  // 256 MiB
// The media type of the manifest entry of a sealed package.
inline constexpr std::string_view kMediaType = "application/vnd.kyv.view+zip";
inline constexpr std::string_view kOriginalPrefix = "original/";
inline constexpr std::string_view kUnsupportedText =
    "view-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF "
    "first, or send it normally.";
// The refusal of an Office file where no office suite is installed.
inline constexpr std::string_view kNoConverterText =
    "To send Office files as view-only, install LibreOffice (free, https://www.libreoffice.org/download/), or save "
    "the file as a PDF first.";

struct Original {
  std::string name;  // without "original/"
  kyv_base::SecretVec bytes;
};

// A package in memory. The buffers wipe themselves when they go, so decrypted content never
// reaches freed memory whichever path drops it.
struct ViewParts {
  std::string display_name;  // "display.<ext>"
  kyv_base::SecretVec display;
  std::optional<Original> original;
};

enum class ViewPlan : std::uint8_t {
  Direct,   // the file itself is the display document
  Convert,  // converted to PDF for display; travels along as the original
};

// By the extension after the last "."; the refusal is kUnsupportedText.
[[nodiscard]] std::expected<ViewPlan, std::string_view> plan_for(std::string_view name);
// The ASCII-lower-cased text after the last "." (empty for a trailing "."); nothing without one.
std::optional<std::string> extension(std::string_view name);

// Reads (and converts, when the plan says so) the file at `path`. Blocks, possibly for
// minutes: run it on the blocking pool.
[[nodiscard]] std::expected<ViewParts, ClientError> prepare(const std::filesystem::path& path);

// The package bytes: display entry first, then the original; Deflate level 6, DOS time
// 1980-01-01 00:00:00, Unix mode 0100600, nothing else.
[[nodiscard]] std::expected<kyv_base::Bytes, ClientError> build(const ViewParts& parts);

// Checks and unpacks a package. Every refusal is Rejected "the view-only file is malformed: {}";
// a failing read or decompression of an entry is Io.
[[nodiscard]] std::expected<ViewParts, ClientError> parse(kyv_base::ByteView package);

// At most `limit` bytes of an open entry whose directory declares `declared` bytes; room is
// reserved for the smaller of the two, and more than `limit` is refused.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> read_entry(zip_file_t* entry, std::uint64_t declared,
                                                                         std::uint64_t limit);

namespace detail {
// Told the bytes [from, to) of the package that parsing is done with: from the start of an
// entry's data to where its reading has come, told again as it grows. Only bytes that belong
// to that entry's data alone are told; an archive whose parts are not plainly apart tells none.
using DoneWith = std::function<void(std::size_t from, std::size_t to)>;

// parse, telling `done_with` what it no longer reads, so that the caller can give that memory
// back while the entries are unpacked beside it.
[[nodiscard]] std::expected<ViewParts, ClientError> parse(kyv_base::ByteView package, const DoneWith& done_with);
}  // namespace detail

}  // namespace kyv_client::viewfile
