#include "platform/secure_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace vesp::platform {
namespace {

size_t PageSize() {
  static const size_t page = [] {
    long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return page;
}

size_t RoundToPages(size_t size) {
  const size_t page = PageSize();
  return (size + page - 1) / page * page;
}

}  // namespace

void SecureWipe(void* data, size_t n) {
  if (data != nullptr && n != 0) explicit_bzero(data, n);
}

void* AllocateLockedPages(size_t size) {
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
  explicit_bzero(pages, length);
  (void)munlock(pages, length);
  (void)munmap(pages, length);
}

SecretBytes::SecretBytes(size_t size) {
  data_ = static_cast<uint8_t*>(AllocateLockedPages(size));
  size_ = data_ != nullptr ? size : 0;
}

SecretBytes::~SecretBytes() { Reset(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::Wipe() { SecureWipe(data_, size_); }

void SecretBytes::Reset() {
  FreeLockedPages(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vesp::platform
