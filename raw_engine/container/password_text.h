// Passwords as the key derivation sees them: the bytes up to the first zero, held in
// locked memory that is wiped when it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/secure_memory.h"

namespace VespRawDetail {

class PasswordBytes {
public:
    // The 8-bit form: the bytes as they are, up to the first zero.
    static PasswordBytes FromBytes(const char* text);
    // The UTF-16 form, narrowed as the format has always done it: the code units are
    // taken as little-endian byte pairs, zero bytes are dropped, the others kept in
    // order, and two zero bytes in a row end the password.
    static PasswordBytes FromUtf16(const char16_t* text);

    bool valid() const { return bytes_.valid(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return length_; }

private:
    vesp::platform::SecretBytes bytes_;
    size_t length_ = 0;
};

}  // namespace VespRawDetail
