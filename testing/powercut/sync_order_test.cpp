// Every acknowledged step, recorded call by call: by its acknowledgement its output's data was
// synced, then renamed or linked into place, then its folder synced; a folder's whole tree
// before its rename; every folder it made synced in its parent; its job's record struck only
// after. Runs anywhere: the recorder is linked into this binary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyv_testing/synclog.h"
#include "kyv_testing/temp_dir.hpp"
#include "steps.hpp"
#include "sync_order.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_powercut::Step;

class SyncOrder : public ::testing::TestWithParam<Step> {};

TEST_P(SyncOrder, OutputIsDurableByItsAcknowledgement) {
  ASSERT_EQ(kyv_synclog_loaded(), 1);
  const kyv_testing::TempDir base("kyv-syncorder-");
  const kyv_powercut::Where where{.config = base.path / "config", .out = base.path / "out" / "KYV",
                                  .scratch = base.path / "scratch"};
  const fs::path log = base.path / "calls.log";
  auto acked = kyv_powercut::run_step(GetParam(), where, [&] { kyv_synclog_start(log.c_str()); });
  kyv_synclog_stop();
  ASSERT_EQ(acked.error, "");
  ASSERT_FALSE(acked.outputs.empty());

  const auto calls = kyv_powercut::read_log(log);
  std::vector<std::string> faults;
  for (const auto& out : acked.outputs) {
    // What was acknowledged is there and whole: the rule below is about a real output.
    if (out.folder)
      EXPECT_EQ(kyv_powercut::tree_of(out.path), out.tree) << out.path;
    else
      EXPECT_FALSE(out.bytes.empty()) << out.path;
    for (auto& f : kyv_powercut::output_faults(calls, out.path, out.folder)) faults.push_back(std::move(f));
  }
  for (auto& f : kyv_powercut::folder_faults(calls)) faults.push_back(std::move(f));
  for (auto& f : kyv_powercut::record_faults(calls, acked.state_dir)) faults.push_back(std::move(f));
  std::string text;
  for (const auto& f : faults) text += "  " + f + "\n";
  EXPECT_TRUE(faults.empty()) << "faults:\n" << text << "calls:\n" << kyv_powercut::render(calls);
}

INSTANTIATE_TEST_SUITE_P(Steps, SyncOrder, ::testing::ValuesIn(kyv_powercut::kSteps),
                         [](const auto& param) { return std::string(kyv_powercut::step_name(param.param)); });

}  // namespace
