// The locked record that holds every key of one open volume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_core/cipher/aes.h"
#include "crypto_core/cipher/blowfish.h"

namespace vesp::crypto {

constexpr size_t kKeyMaterialSize = 288;
constexpr size_t kLrwTable128Size = 16 * 16 * 16;
constexpr size_t kLrwTable64Size = 16 * 16 * 8;

// Lives only in the pages AllocKeyContext maps; it cannot be copied by accident onto the
// stack or the heap.
struct KeyContext {
  KeyContext() = default;
  KeyContext(const KeyContext&) = delete;
  KeyContext& operator=(const KeyContext&) = delete;

  int32_t cipher;                         // CipherCode; -99 until set
  int32_t version;                        // HeaderVersion; -99 until set
  uint8_t keyMaterial[kKeyMaterialSize];  // bytes 0-31 tweak key, 32-63 data key
  uint8_t salt[20];
  uint8_t tweakKey[32];
  BlowfishSchedule blowfishSchedule;
  uint8_t lrwTable[kLrwTable128Size + kLrwTable64Size];  // AES table, then Blowfish table
  AesSchedule dataKeySchedule[2];                        // [0] encryption, [1] decryption
  AesSchedule tweakKeySchedule[2];                       // XTS tweak key, code 12 only
  uint8_t reserved[864];
};
static_assert(sizeof(KeyContext) == 12500);
static_assert(offsetof(KeyContext, blowfishSchedule) % 4 == 0);
static_assert(offsetof(KeyContext, dataKeySchedule) % 4 == 0);

// A zero-filled context in locked pages of its own with cipher and version -99;
// nullptr when memory is short (a refused lock is not reported).
KeyContext* AllocKeyContext();
// Wipes the whole record, unlocks and releases it; nullptr does nothing. Returns 0.
int FreeKeyContext(KeyContext* context);

// Owner of one context: frees it on every way out.
class KeyContextOwner {
 public:
  KeyContextOwner() = default;
  explicit KeyContextOwner(KeyContext* context) : context_(context) {}
  ~KeyContextOwner() { FreeKeyContext(context_); }
  KeyContextOwner(const KeyContextOwner&) = delete;
  KeyContextOwner& operator=(const KeyContextOwner&) = delete;
  KeyContextOwner(KeyContextOwner&& other) noexcept : context_(other.release()) {}
  KeyContextOwner& operator=(KeyContextOwner&& other) noexcept {
    if (this != &other) {
      FreeKeyContext(context_);
      context_ = other.release();
    }
    return *this;
  }
  KeyContext* get() const { return context_; }
  KeyContext* operator->() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }
  // Frees the context held and takes the given one.
  void reset(KeyContext* context = nullptr) {
    if (context == context_) return;
    FreeKeyContext(context_);
    context_ = context;
  }
  KeyContext* release() {
    KeyContext* c = context_;
    context_ = nullptr;
    return c;
  }

 private:
  KeyContext* context_ = nullptr;
};

}  // namespace vesp::crypto
