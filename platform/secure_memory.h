// Memory for secrets: pages of their own, locked against paging where the system allows,
// left out of core dumps, and wiped before they are given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vesp::platform {

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void SecureWipe(void* data, size_t n);

// How deep below its caller ScrubStack() wipes: more than the deepest call tree of a
// key-slot opening (the slot key and the data key scheduled, LRW tables, PBKDF2 state).
constexpr size_t kStackScrubBytes = 4096;

// Overwrites the kStackScrubBytes of stack just below the caller's frame: what a callee
// that has returned left there (key schedules, derived keys) goes. Called right after
// such a callee, on the same thread; it costs a 4 KiB wipe, too much for every sector.
void ScrubStack();

// Maps zero-filled pages of their own for at least `size` bytes, locks them (a refused
// lock is ignored: the pages are then used unlocked) and keeps them out of core dumps.
// nullptr when no memory is left or size is 0.
void* AllocateLockedPages(size_t size);
// Wipes, unlocks and unmaps what AllocateLockedPages(size) returned. nullptr does nothing.
void FreeLockedPages(void* pages, size_t size);

// Owner of secret bytes in locked pages; wipes and frees them when it goes away.
// Movable, never copyable. A zero byte always follows the bytes, so that they can be
// handed to an 8-bit text argument as they are.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes; not valid() when size is 0.
  explicit SecretBytes(size_t size);
  // A copy of n bytes (valid, and empty, for n = 0 too).
  static SecretBytes CopyOf(const void* bytes, size_t n);
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // False when the allocation failed (or for a default-constructed owner).
  bool valid() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes as zero-terminated text ("" for none): what an 8-bit argument reads is the
  // bytes up to the first zero.
  const char* c_str() const { return data_ != nullptr ? reinterpret_cast<const char*>(data_) : ""; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  // Wipes the bytes and keeps the allocation.
  void Wipe();
  // Wipes and frees the bytes now.
  void Reset();
  // Keeps the first `size` bytes (no more than there are) and wipes the rest.
  void Shrink(size_t size);
  // A copy in an allocation of its own; not valid() when no memory is left.
  SecretBytes Clone() const;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t allocated_ = 0;
};

// Wipes a buffer (typically on the stack) on every way out of a scope.
class ScopedWipe {
 public:
  ScopedWipe(void* data, size_t size) : data_(data), size_(size) {}
  ~ScopedWipe() { SecureWipe(data_, size_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  void* data_;
  size_t size_;
};

// An allocator that wipes what it gives back: a container on it leaves nothing of its bytes
// in freed memory, neither when it goes nor when it grows into a new block. For bulk data
// (plain file contents, folder sectors) that is not secret enough for locked pages.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes wiped when they are freed or moved to a larger block. clear() keeps them: a buffer
// kept for reuse is wiped with WipeAndRelease() before it serves another container.
using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using WipedChars = std::vector<char, WipingAllocator<char>>;

// Wipes a buffer and gives its memory back.
template <typename T>
void WipeAndRelease(std::vector<T, WipingAllocator<T>>& buffer) {
  std::vector<T, WipingAllocator<T>>().swap(buffer);
}

}  // namespace vesp::platform
