// The two parts of a slot's derived key that the slot operations use. The full
// derivation yields 256 bytes in 13 PBKDF2 blocks, but only block 13 (which holds the
// check bytes 254 and 255) and blocks 1-2 (the slot key, bytes 0-31) are ever read; the
// check comes first so a wrong password costs one block instead of thirteen.
#pragma once

#include <cstddef>
#include <cstdint>
#include "platform/secure_memory.h"

namespace vesp::crypto {

// Owns a small secret work buffer and wipes it on every way out.
template <size_t N>
class WipedBytes {
public:
    WipedBytes() : bytes_{} {}
    ~WipedBytes() { platform::SecureWipe(bytes_, N); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    static constexpr size_t size() { return N; }

private:
    uint8_t bytes_[N];
};

// A password as the key derivation sees it: the bytes up to the terminating zero, at
// most 100 of them, in a buffer of its own.
class PasswordCopy {
public:
    explicit PasswordCopy(const char* password);
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return length_; }

private:
    WipedBytes<101> bytes_;
    size_t length_ = 0;
};

// check[0] = dk[255], check[1] = dk[254]: the order the header stores them in.
void DeriveSlotCheck(const PasswordCopy& password, const uint8_t salt[20], uint8_t check[2]);

// dk[0..31].
void DeriveSlotKey(const PasswordCopy& password, const uint8_t salt[20], uint8_t key[32]);

}  // namespace vesp::crypto
