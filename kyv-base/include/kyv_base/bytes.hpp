#pragma once
// Byte strings shared by every layer: plain buffers, views, and a wiping buffer for secrets.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv_base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutByteView = std::span<std::uint8_t>;

// Clears memory in a way the optimiser may not elide.
void cleanse(void* p, std::size_t n) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Concatenation of several views into a new buffer.
Bytes concat(std::initializer_list<ByteView> parts);
void append(Bytes& out, ByteView b);

// Fixed-size secret buffer: allocated once, wiped when released, never reallocated.
// Move-only so a secret is never copied by accident; clone() copies on purpose.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t n);            // zero-filled
  explicit SecretBytes(ByteView src);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() noexcept { return p_.get(); }
  const std::uint8_t* data() const noexcept { return p_.get(); }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return p_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return p_[i]; }
  std::uint8_t* begin() noexcept { return p_.get(); }
  std::uint8_t* end() noexcept { return p_.get() + n_; }
  const std::uint8_t* begin() const noexcept { return p_.get(); }
  const std::uint8_t* end() const noexcept { return p_.get() + n_; }
  ByteView view() const noexcept { return {p_.get(), n_}; }
  MutByteView mut_view() noexcept { return {p_.get(), n_}; }
  operator ByteView() const noexcept { return view(); }

 private:
  void release() noexcept;
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t n_ = 0;
};

// Allocator that wipes storage before returning it, for secret buffers that must grow.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Growable secret buffer (wiped on every release of storage).
using SecretVec = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Growable secret text: every buffer it outgrows is wiped through the allocator, and the
// last one (a short text lives inside the object itself) when the text goes.
template <class C>
class SecretString : public std::basic_string<C, std::char_traits<C>, WipingAllocator<C>> {
 public:
  using Base = std::basic_string<C, std::char_traits<C>, WipingAllocator<C>>;
  using Base::Base;
  SecretString(Base&& b) noexcept : Base(std::move(b)) {}  // what substr() and the like give
  SecretString() = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() { cleanse(this->data(), this->capacity() * sizeof(C)); }
};
using SecretText = SecretString<char>;

// Wipes a trivially copyable object (a fixed array of key material, say) on scope exit.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& v) noexcept : v_(v) {}
  ~WipeOnExit() { cleanse(&v_, sizeof(T)); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
 private:
  T& v_;
};

}  // namespace kyv_base
