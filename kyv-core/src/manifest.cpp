#include "kyv_core/manifest.hpp"

namespace kyv_core::manifest {

std::expected<Manifest, error::CoreError> Manifest::from_bytes(kyv_base::ByteView) {
  return std::unexpected(error::CoreError::invalid_manifest("reader not built yet"));
}

std::expected<kyv_base::Bytes, error::CoreError> Manifest::to_bytes() const {
  return std::unexpected(error::CoreError::invalid_manifest("writer not built yet"));
}

std::expected<void, error::CoreError> Manifest::validate() const { return {}; }

Manifest Manifest::single_file(std::string name, std::uint64_t size) {
  Manifest m;
  m.files.push_back(FileEntry{std::move(name), size, std::nullopt});
  return m;
}

std::uint64_t Manifest::total_size() const noexcept {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

bool is_safe_file_name(std::string_view) noexcept { return false; }

}  // namespace kyv_core::manifest
