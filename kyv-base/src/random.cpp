/*
 * Fills buffers from the kernel's getrandom, and aborts the process instead of returning when that
 * call fails with an error other than an interrupting signal.
 */
#include "kyv_base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kyv_base {

void fill_random(MutByteView out) noexcept {
  std::size_t done = 0;
  // A call may deliver fewer bytes than asked for, so the loop carries on from done.
  while (done < out.size()) {
    ssize_t r = getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the operating system's random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(r);
  }
}

Bytes random_vec(std::size_t n) {
  Bytes b(n);
  fill_random(b);
  return b;
}

SecretBytes random_secret(std::size_t n) {
  SecretBytes s(n);
  fill_random(s.mut_view());
  return s;
}

}  // namespace kyv_base
