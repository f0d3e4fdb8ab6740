/*
 * Runs the test suite, or the child side when the flag comes first.
 */
#include <gtest/gtest.h>

#include "power_cut.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kyv_powercut::kChildFlag) return kyv_powercut::child_main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
