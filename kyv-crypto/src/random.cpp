#include "kyv_crypto/random.hpp"

#include <algorithm>
#include "kyv_base/random.hpp"

namespace kyv_crypto {

void fill_random_bytes(kyv_base::MutByteView out) noexcept {
  constexpr std::size_t kMaxRequest = 256;  // getrandom never returns short for requests this size
  for (std::size_t done = 0; done < out.size();) {
    std::size_t n = std::min(kMaxRequest, out.size() - done);
    kyv_base::fill_random(out.subspan(done, n));
    done += n;
  }
}

}  // namespace kyv_crypto
