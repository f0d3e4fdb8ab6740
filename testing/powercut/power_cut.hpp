#pragma once
// The child side of the power-cut test: the test binary runs itself with this flag to run one
// step and cut the power at its acknowledgement. Test code only.
#include <linux/ioctl.h>

#include <cstdint>
#include <string_view>

namespace kyv_powercut {

inline constexpr std::string_view kChildFlag = "--powercut-child";
// XFS_IOC_GOINGDOWN, which ext4 takes under the same number (EXT4_IOC_SHUTDOWN), and its
// flag for stopping without writing the log out.
inline constexpr unsigned long kShutdownIoctl = _IOR('X', 125, std::uint32_t);
inline constexpr std::uint32_t kShutdownNoLogFlush = 2;

int child_main(int argc, char** argv);

}  // namespace kyv_powercut
