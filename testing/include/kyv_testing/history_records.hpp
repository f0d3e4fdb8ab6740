/*
 * Builds sent and received history entries from an index; apart from the random artifact ids,
 * equal arguments give equal records. Both builders draw accounts, addresses, states and times
 * from the small helpers, where the parity of one number settles a recipient's state and whether
 * its times are present.
 */
#pragma once
// Histories as the service writes them: every key, absent values as null. Accounts and
// addresses are as long as the development service's ("u." and 20 hex digits,
// "alice@example.org"); every other file was opened. For the probes and benchmarks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kyv_base/random.hpp"
#include "kyv_protocol/personal_files.hpp"

namespace kyv_testing::history {

namespace pp = kyv_protocol::personal;

inline constexpr std::int64_t kSentAt = 1'790'000'000;

// Zero-padded to 20 digits: n = 1 gives "u.0000000000005eed0001".
inline std::string account(std::size_t n) { return fmt::format("u.{:020x}", 0x5eed0000 + n); }
inline std::string email(std::size_t n) {
  constexpr const char* kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  return fmt::format("{}@example.org", kNames[n % 8]);
}

inline pp::RecipientState state_of(std::size_t n) {
  return n % 2 ? pp::RecipientState::NotOpened : pp::RecipientState::Opened;
}
// Must test the same parity as state_of, or a NotOpened entry would carry an opening time.
inline std::optional<std::int64_t> when(std::size_t n, std::int64_t at) {
  if (n % 2) return std::nullopt;
  return at;
}

inline pp::FileStatus sent_file(std::size_t n, std::size_t recipients) {
  pp::FileStatus f;
  f.artifact_id = kyv_base::random_array<16>();
  f.sender = account(0);
  f.sender_email = email(0);
  f.created_at = kSentAt + std::int64_t(n);
  f.rules = {.require_approval = true, .one_time = true};
  // Counting from 1 keeps recipients off the sender's account 0. With n = 1, recipient 0 is
  // NotOpened with null times and recipient 1 is Opened.
  for (std::size_t r = 0; r < recipients; ++r)
    f.recipients.push_back({.account = account(1 + r),
                            .email = email(1 + r),
                            .state = state_of(n + r),
                            .requested_at = when(n + r, f.created_at + 60),
                            .opened_at = when(n + r, f.created_at + 120)});
  return f;
}

// Sender accounts cycle through 100 to 149, and 1 + n % 7 never picks alice's address.
inline pp::ReceivedFile received_file(std::size_t n) {
  return {.artifact_id = kyv_base::random_array<16>(),
          .sender = account(100 + n % 50),
          .sender_email = email(1 + n % 7),
          .created_at = kSentAt + std::int64_t(n),
          .state = state_of(n),
          .requested_at = when(n, kSentAt + std::int64_t(n) + 60),
          .opened_at = when(n, kSentAt + std::int64_t(n) + 120)};
}

}  // namespace kyv_testing::history
