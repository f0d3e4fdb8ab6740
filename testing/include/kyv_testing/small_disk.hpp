#pragma once
// A folder on a file system of its own that holds only `bytes` (a tmpfs), unmounted with the
// value. Mounting needs the right to; where it is missing the disk is not there and the test
// that wanted it skips. Test code only.
#include <sys/mount.h>

#include <cstddef>
#include <string>

#include "kyv_testing/temp_dir.hpp"

namespace kyv_testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  explicit operator bool() const noexcept { return mounted_; }
  const std::filesystem::path& path() const noexcept { return dir_.path; }
  std::size_t entries() const { return dir_.entries(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace kyv_testing
