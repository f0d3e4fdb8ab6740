#pragma once
// The jobs' records on disk: written before what they name is made, struck once it is placed
// or gone. Every call is made under the list's mutex, and takes the register's file lock
// (shared) itself where it writes in the register.
#include <expected>
#include <filesystem>

#include "kyv_client/error.hpp"
#include "work_state.hpp"

namespace kyv_client::work::journal {

// Writes the job's record anew, durably, first taking its lock when it has none. Nothing when
// `records` is empty. On failure the record on disk is the one before, or none.
[[nodiscard]] std::expected<void, ClientError> write(const std::filesystem::path& records, JobState& job);

// Removes the record, then its lock, each removal synced, and lets the lock go. Nothing when
// the job has no record.
[[nodiscard]] std::expected<void, ClientError> strike(const std::filesystem::path& records, JobState& job);

// Struck when nothing is left that a crash could leave behind or cut short.
[[nodiscard]] std::expected<void, ClientError> settle(const std::filesystem::path& records, JobState& job);

// fsync of the folder, its failure named.
[[nodiscard]] std::expected<void, ClientError> sync_folder(const std::filesystem::path& dir);

}  // namespace kyv_client::work::journal
