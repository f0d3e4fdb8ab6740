#pragma once
// The process's peak resident memory, for the memory probes run by hand.
#include <cstdlib>
#include <fstream>
#include <string>

namespace kyv_testing {

// VmHWM from /proc/self/status in KiB, or -1 when it cannot be read.
inline long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace kyv_testing
