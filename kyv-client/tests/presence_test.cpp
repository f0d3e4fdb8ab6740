#include <gtest/gtest.h>

#include "kyv_client/presence.hpp"
#include "kyv_testing/client_doubles.hpp"

namespace {

using namespace std::chrono_literals;
using kyv_client::ClientError;
using kyv_client::PresenceGate;

class Gate : public ::testing::Test {
 protected:
  std::shared_ptr<kyv_testing::ScriptedPresence> prompt = std::make_shared<kyv_testing::ScriptedPresence>();
  kyv_testing::ManualClock clock;
  std::shared_ptr<PresenceGate> gate = PresenceGate::new_(prompt, 15min, clock.fn());
};

TEST_F(Gate, IntervalRestartsOnEveryPass) {
  EXPECT_FALSE(gate->is_unlocked());
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));
  EXPECT_EQ(prompt->prompts(), 1u);
  clock.advance(14min);
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));  // passes, restarts
  clock.advance(14min);
  ASSERT_TRUE(gate->require(false, "send a file"));
  EXPECT_EQ(prompt->prompts(), 1u);
  clock.advance(15min);  // exactly the interval: asks
  EXPECT_FALSE(gate->is_unlocked());
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));
  EXPECT_EQ(prompt->prompts(), 2u);
}

TEST_F(Gate, ForcedRequestsPromptAndRefusalsLock) {
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));
  ASSERT_TRUE(gate->require(true, "create your organization's signing key"));
  EXPECT_EQ(prompt->prompts(), 2u);
  prompt->answers.push_back(std::unexpected(ClientError::not_confirmed()));
  auto refused = gate->require(true, "revoke a file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::NotConfirmed);
  EXPECT_FALSE(gate->is_unlocked());
  ASSERT_TRUE(gate->require(false, "open a file"));
  EXPECT_EQ(prompt->prompts(), 4u);
  EXPECT_EQ(prompt->reasons[2], "revoke a file");
  // A prompt that cannot be shown is passed on unchanged and locks too.
  prompt->answers.push_back(std::unexpected(ClientError::other("can't ask to confirm it's you: NotInteractive")));
  auto shown = gate->require(true, "open a file");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "can't ask to confirm it's you: NotInteractive");
  EXPECT_FALSE(gate->is_unlocked());
}

TEST_F(Gate, LockAndShorterInterval) {
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));
  gate->lock();
  ASSERT_TRUE(gate->require_blocking(false, "open a file"));
  EXPECT_EQ(prompt->prompts(), 2u);
  clock.advance(5min);
  EXPECT_TRUE(gate->is_unlocked());
  gate->set_idle(4min);
  EXPECT_FALSE(gate->is_unlocked());
  ASSERT_TRUE(gate->require(false, "open a file"));
  EXPECT_EQ(prompt->prompts(), 3u);
}

}  // namespace
