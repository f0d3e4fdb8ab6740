#pragma once
// Plain-text documents: strict UTF-8 cut into rows of 74 characters, 41 rows to a page, drawn
// with the built-in font on a Letter page at 96 dpi.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_viewer/error.hpp"
#include "kyv_viewer/page.hpp"

namespace kyv_viewer::text_doc {

inline constexpr std::uint32_t kPageWidth = 816;
inline constexpr std::uint32_t kPageHeight = 1056;
inline constexpr std::size_t kColumns = 74;
inline constexpr std::size_t kRowsPerPage = 41;
inline constexpr std::size_t kMaxRows = 82000;

class TextDoc {
 public:
  // Borrows `source` (the caller wipes it). Unreadable "not UTF-8 text" for any invalid
  // sequence; TooLarge "pages" past 82,000 rows. A leading byte-order mark is dropped, lines
  // end at LF (a CR before it goes too), a TAB becomes four spaces, other control characters
  // vanish, and lines are cut every 74 characters. An empty text is one empty row.
  [[nodiscard]] static std::expected<TextDoc, ViewError> open(kyv_base::ByteView source);

  std::size_t row_count() const noexcept { return rows_.size(); }
  std::string_view row(std::size_t i) const noexcept;  // UTF-8
  std::size_t rows_per_page() const noexcept { return kRowsPerPage; }
  std::size_t page_count() const noexcept { return (rows_.size() + kRowsPerPage - 1) / kRowsPerPage; }

  // Page `page` (below page_count()) at exactly width x height: drawn at 816 x 1056 in grey ink
  // and resampled once when the size differs.
  PageBitmap render(std::size_t page, std::uint32_t width, std::uint32_t height) const;

 private:
  kyv_base::SecretVec text_;                                 // the rows, back to back
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows_;  // offset and length in text_
};

}  // namespace kyv_viewer::text_doc
