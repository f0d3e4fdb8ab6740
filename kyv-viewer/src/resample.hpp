#pragma once
// Catmull-Rom cubic resampling (separable, on straight samples) to an exact size.
#include <cstddef>
#include <cstdint>

namespace kyv_viewer::resample {

// Resizes `channels`-sample pixels (1 or 4) from sw x sh to dw x dh; every side at least 1.
// `dst` holds dw * dh * channels bytes.
void resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst, std::uint32_t dw,
            std::uint32_t dh, unsigned channels);

namespace detail {
// The same without the processor's vector extensions, for tests that both give the same bytes.
void resize_portable(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, unsigned channels);
}  // namespace detail

}  // namespace kyv_viewer::resample
