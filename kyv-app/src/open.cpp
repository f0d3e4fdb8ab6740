#include <array>
#include <string_view>

#include "kyv_app/lib.hpp"

namespace kyv_app::lib {

Progress Progress::from(const kyv_client::open::Step& step) {
  using Kind = kyv_client::open::Step::Kind;
  struct Row {
    std::string_view name;
    std::uint8_t index;
    bool carries_text;
  };
  // Waiting for approval shares the authorization step's place in the list.
  static constexpr std::array<Row, 8> kRows{{{"verifying", 1, false},
                                             {"signature_valid", 2, true},
                                             {"connecting", 3, false},
                                             {"authenticating", 4, false},
                                             {"checking_authorization", 5, false},
                                             {"awaiting_approval", 5, true},
                                             {"access_approved", 6, false},
                                             {"decrypting", 7, false}}};
  static_assert(static_cast<std::size_t>(Kind::Decrypting) + 1 == kRows.size());
  const Row& row = kRows[static_cast<std::size_t>(step.kind)];
  Progress p{.step = std::string(row.name), .index = row.index, .sender = std::nullopt};
  if (row.carries_text) p.sender = step.text;
  return p;
}

// Placeholder until the open command lands.
std::expected<OpenResult, AppError> App::open(const std::filesystem::path&, std::optional<std::filesystem::path>,
                                              kyv_client::LoginMethod, const ProgressSink&) {
  return std::unexpected(AppError::other("opening is not supported yet"));
}

}  // namespace kyv_app::lib
