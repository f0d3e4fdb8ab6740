#pragma once
// The process's peak resident memory, for the memory probes run by hand.
#include <fcntl.h>
#include <unistd.h>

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

// Lets the high-water mark fall back to what is resident now; false when it cannot.
inline bool reset_hwm() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

}  // namespace kyv_testing
