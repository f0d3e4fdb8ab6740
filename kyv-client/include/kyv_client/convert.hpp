#pragma once
// Office documents become PDF for view-only sending through an installed LibreOffice: its
// "soffice" runs headless as a child process of its own process group, in a private
// workspace with a fresh profile, under a time limit, and the PDF is read back with a size
// limit. Everything here blocks; callers run it on the blocking pool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_base/bytes.hpp"
#include "kyv_client/error.hpp"

namespace kyv_client::convert {

inline constexpr std::chrono::milliseconds kTimeLimit{180'000};
inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::uint64_t kMaxPdfBytes = 104857600;  // 100 MiB
inline constexpr std::string_view kConverterName = "LibreOffice";

// The office program to run.
struct Converter {
  std::filesystem::path program;
};

// When KYV_SOFFICE is set, that path and nothing else, used only when it names a regular file
// (links followed). Otherwise "soffice" in the first search-path folder that holds one as a
// regular file, where empty and relative entries are skipped so the working folder is never
// searched; then Debian's install locations.
std::optional<std::filesystem::path> find_office();
// find_office as a Converter; the extension does not change the answer.
std::optional<Converter> find_converter(std::string_view extension);

// to_pdf with the converter's program.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> convert(const Converter& converter,
                                                                      const std::filesystem::path& document,
                                                                      std::chrono::milliseconds limit = kTimeLimit);

// Copies the document (0600) into a fresh 0700 workspace ".kyv-convert-XXXXXX" in the
// system's temporary folder, runs the program on it with standard streams on /dev/null and
// gives the PDF's bytes. The workspace is removed on every path, and nothing of the program's
// process group outlives the call. `limit` is the time the program may run.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> to_pdf(const std::filesystem::path& program,
                                                                     const std::filesystem::path& document,
                                                                     std::chrono::milliseconds limit = kTimeLimit);

// A started child that leads a process group of its own.
struct Child {
  pid_t pid = -1;
};

// Polls the child every 100 ms (the first look at once) and gives its wait status once it has
// exited. Past `limit` (the limit itself still waits) the whole group is killed, the child
// reaped, and the error names the converter ("{} took too long to convert the file"). When the
// child exits by itself, what is left of its group is killed before the child is reaped.
[[nodiscard]] std::expected<int, ClientError> wait(Child child, std::string_view name,
                                                   std::chrono::milliseconds limit = kTimeLimit);

// The produced PDF, refused from its metadata when larger than 100 MiB.
[[nodiscard]] std::expected<kyv_base::SecretVec, ClientError> read_pdf(const std::filesystem::path& path);

// The profile folder as a file URL: "file://" and the absolute path with every byte other than
// the unreserved characters and "/" percent-encoded.
std::string profile_url(const std::filesystem::path& profile);

}  // namespace kyv_client::convert
