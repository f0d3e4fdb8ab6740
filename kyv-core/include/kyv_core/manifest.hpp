#pragma once
// The description sealed inside every artifact: one file entry and optional texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "kyv_base/bytes.hpp"
#include "kyv_core/error.hpp"

namespace kyv_core::manifest {

struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kMaxNameLen = 255;
  static constexpr std::size_t kMaxTextLen = 4096;

  std::uint32_t version = kVersion;
  std::vector<FileEntry> files;
  std::optional<std::string> classification;
  std::optional<std::string> description;

  // Parses (unknown keys skipped), then validates.
  [[nodiscard]] static std::expected<Manifest, error::CoreError> from_bytes(kyv_base::ByteView bytes);
  // Validates, then writes compact JSON in field order without absent optional keys.
  [[nodiscard]] std::expected<kyv_base::Bytes, error::CoreError> to_bytes() const;
  [[nodiscard]] std::expected<void, error::CoreError> validate() const;
  // Version 1 with one entry and nothing optional; not validated.
  static Manifest single_file(std::string name, std::uint64_t size);
  std::uint64_t total_size() const noexcept;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Whether a name may be used as the output file name of an open.
bool is_safe_file_name(std::string_view name) noexcept;

}  // namespace kyv_core::manifest
