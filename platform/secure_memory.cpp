/*
 * Backs secret memory with private anonymous mappings rounded up to whole pages.
 * AllocateLockedPages maps the pages, locks them and leaves them out of dumps. FreeLockedPages
 * wipes the whole rounded length before it unlocks and unmaps. SecretBytes keeps data_, size_ and
 * allocated_ together; for a valid owner allocated_ is size + 1, so a zero byte always follows the
 * bytes. Reset hands allocated_ to FreeLockedPages, which rounds it the same way the allocation
 * did. Moves take all three fields and zero the source, so only one owner frees the pages.
 */
#include "platform/secure_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace vesp::platform {
namespace {

size_t PageSize() {
  static const size_t page = [] {
    long value = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when the value is unknown; falling back to 4096 keeps the rounding below
    // working.
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return page;
}

size_t RoundToPages(size_t size) {
  const size_t page = PageSize();
  // Rounds up to a page multiple: with 4096-byte pages, 12500 gives (12500 + 4095) / 4096 * 4096 =
  // 16384.
  return (size + page - 1) / page * page;
}

}  // namespace

void SecureWipe(void* data, size_t n) {
  if (data != nullptr && n != 0) explicit_bzero(data, n);
}

__attribute__((noinline)) void ScrubStack() {
  alignas(16) unsigned char area[kStackScrubBytes];
  explicit_bzero(area, sizeof area);
  // The wiped area counts as used, so the wipe is neither dropped nor moved.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

void* AllocateLockedPages(size_t size) {
  // The upper bound keeps size + page - 1 in RoundToPages from wrapping around to a small length.
  if (size == 0 || size > SIZE_MAX - PageSize()) return nullptr;
  const size_t length = RoundToPages(size);
  void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  // A refused lock (RLIMIT_MEMLOCK) leaves the pages usable, only pageable.
  (void)mlock(pages, length);
  (void)madvise(pages, length, MADV_DONTDUMP);
  return pages;
}

void FreeLockedPages(void* pages, size_t size) {
  if (pages == nullptr || size == 0) return;
  const size_t length = RoundToPages(size);
  // The whole rounded length is wiped, including the spare tail past the requested size.
  explicit_bzero(pages, length);
  (void)munlock(pages, length);
  (void)munmap(pages, length);
}

SecretBytes::SecretBytes(size_t size) {
  // SIZE_MAX is refused because size + 1 below would wrap to 0.
  if (size == 0 || size == SIZE_MAX) return;
  // The extra byte comes zeroed from the fresh mapping and is the terminator c_str relies on; size
  // 4096 asks 4097 bytes, which is two pages.
  data_ = static_cast<uint8_t*>(AllocateLockedPages(size + 1));
  if (data_ == nullptr) return;
  size_ = size;
  allocated_ = size + 1;
}

SecretBytes SecretBytes::CopyOf(const void* bytes, size_t n) {
  // n = 0 asks for one byte so the copy still owns memory; Shrink(0) then makes it empty but
  // valid. For any other n, Shrink(n) changes nothing.
  SecretBytes copy(n == 0 ? 1 : n);
  if (!copy.valid()) return copy;
  if (n != 0) std::memcpy(copy.data_, bytes, n);
  copy.Shrink(n);
  return copy;
}

SecretBytes::~SecretBytes() { Reset(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

void SecretBytes::Wipe() { SecureWipe(data_, size_); }

void SecretBytes::Reset() {
  FreeLockedPages(data_, allocated_);
  data_ = nullptr;
  size_ = 0;
  allocated_ = 0;
}

void SecretBytes::Shrink(size_t size) {
  if (size >= size_) return;
  // Wiping the cut-off bytes makes data_[size] zero again, so c_str ends at the new size.
  SecureWipe(data_ + size, size_ - size);
  size_ = size;
}

SecretBytes SecretBytes::Clone() const {
  // A default or reset owner clones to another invalid owner, not to a valid empty copy.
  return data_ != nullptr ? CopyOf(data_, size_) : SecretBytes();
}

}  // namespace vesp::platform
