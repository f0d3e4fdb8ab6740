#pragma once
// Searches every block freed through the global operator delete for marker secrets.
// Include this in exactly one source file of a test binary of its own: it replaces every plain
// form of the global operator new and delete. The replacement sits on malloc and free, so it
// also runs under AddressSanitizer, which still checks every access; only its check that new
// and delete are paired is lost, in that binary alone.
#include <malloc.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

namespace kyv_testing::freed {

// A place to stop in a debugger when a marker is found.
[[gnu::noinline]] inline void found_here() noexcept { asm volatile(""); }

class Scan {
 public:
  // Markers live in fixed storage: nothing here allocates, so the scan cannot feed itself.
  void clear() noexcept { count_ = 0; }
  void add(std::string_view m) noexcept {
    if (count_ == markers_.size() || m.size() > markers_[0].size()) std::abort();
    std::memcpy(markers_[count_].data(), m.data(), m.size());
    lengths_[count_++] = m.size();
  }
  // An ASCII secret in UTF-8, UTF-16 and UTF-32, as given and lower-cased.
  void add_encoded(std::string_view secret) noexcept {
    for (bool lower : {false, true}) {
      for (std::size_t width : {1u, 2u, 4u}) {
        std::array<char, kMarkerSize> buf{};
        if (secret.size() * width > buf.size()) std::abort();
        for (std::size_t i = 0; i < secret.size(); ++i) {
          const auto c = static_cast<unsigned char>(secret[i]);
          buf[i * width] = static_cast<char>(lower ? std::tolower(c) : c);
        }
        add(std::string_view(buf.data(), secret.size() * width));
      }
    }
  }
  void arm() noexcept {
    hits_.store(0);
    blocks_.store(0);
    armed_.store(true, std::memory_order_release);
  }
  // Stops scanning; the number of marker finds in freed blocks.
  std::size_t disarm() noexcept {
    armed_.store(false, std::memory_order_release);
    return hits_.load();
  }
  std::size_t hits() const noexcept { return hits_.load(); }
  std::size_t blocks() const noexcept { return blocks_.load(); }
  // The first find: which marker (in the order added), in a freed block of how many bytes.
  std::size_t first_marker() const noexcept { return first_marker_; }
  std::size_t first_size() const noexcept { return first_size_; }

  void on_free(const void* p) noexcept {
    if (!armed_.load(std::memory_order_acquire)) return;
    const std::size_t n = ::malloc_usable_size(const_cast<void*>(p));
    blocks_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count_; ++i) {
      if (n >= lengths_[i] && ::memmem(p, n, markers_[i].data(), lengths_[i]) != nullptr) {
        if (hits_.fetch_add(1) == 0) first_marker_ = i, first_size_ = n;
        found_here();
      }
    }
  }

 private:
  static constexpr std::size_t kMarkerSize = 256;
  std::atomic<bool> armed_{false};
  std::array<std::array<char, kMarkerSize>, 16> markers_{};
  std::array<std::size_t, 16> lengths_{};
  std::size_t count_ = 0;
  std::atomic<std::size_t> blocks_{0};
  std::atomic<std::size_t> hits_{0};
  std::size_t first_marker_ = 0, first_size_ = 0;
};

inline Scan scan;

// The armed span of a test: the patterns are every secret in each encoding, as given and in
// lower case. Objects the test itself frees while armed must hold no secret.
class Probe {
 public:
  explicit Probe(std::initializer_list<std::string_view> secrets) {
    scan.clear();
    for (auto s : secrets) scan.add_encoded(s);
  }
  ~Probe() { disarm(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  // Starts scanning (in a statement of its own, once the temporaries of setting up are gone).
  void arm() { scan.arm(); }
  // Stops scanning; the number of marker finds in freed blocks.
  int disarm() { return static_cast<int>(scan.disarm()); }
};

}  // namespace kyv_testing::freed

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (!p) return;
  kyv_testing::freed::scan.on_free(p);
  std::free(p);
}

// Every other plain form too: the sanitizer supplies its own for each form left out, and
// their blocks must not meet free() here.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
