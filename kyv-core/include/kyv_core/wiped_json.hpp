#pragma once
// A strict JSON reader for the documents that carry secrets or names (key files, manifests,
// recovery backups, the arguments of the program's commands).
// It builds the same tree as kyv_base::json::parse, but every string is allocated once at its
// final size and wiped when the document is released, nothing else holds a copy of the text,
// and a malformed text is described by position only, never quoted.
#include <memory>
#include <string_view>
#include "kyv_base/json_record.hpp"

namespace kyv_core::detail {

class WipedDocument {
 public:
  explicit WipedDocument(std::unique_ptr<kyv_base::json::Json> root) noexcept;
  WipedDocument(WipedDocument&&) noexcept;
  WipedDocument& operator=(WipedDocument&&) = delete;
  WipedDocument(const WipedDocument&) = delete;
  WipedDocument& operator=(const WipedDocument&) = delete;
  ~WipedDocument();

  const kyv_base::json::Json& root() const noexcept { return *root_; }

 private:
  std::unique_ptr<kyv_base::json::Json> root_;
};

// One JSON value and nothing after it; a key given twice in an object is refused with
// "duplicate field `{}`", as kyv_base::json::parse does, and so is nesting beyond its depth.
[[nodiscard]] kyv_base::json::Result<WipedDocument> parse_wiped(std::string_view text);
// The same, and a failure inside the value also says where it lies (JsonError::path, such as
// "req.list[2]"; a repeated key names itself), so a caller can tell which member was refused.
[[nodiscard]] kyv_base::json::Result<WipedDocument> parse_wiped_located(std::string_view text);

}  // namespace kyv_core::detail
