#include "password_text.h"

#include <cstring>

namespace VespRawDetail {

namespace {

// Anything longer than the key slots accept is refused by the opener; keeping one byte
// more than that limit is enough to tell.
constexpr size_t kKeptBytes = 128;

}  // namespace

PasswordBytes PasswordBytes::FromBytes(const char* text) {
    PasswordBytes p;
    p.bytes_ = vesp::platform::SecretBytes(kKeptBytes + 1);
    if (!p.bytes_.valid() || text == nullptr) return p;
    size_t n = 0;
    while (text[n] != 0 && n < kKeptBytes) {
        p.bytes_[n] = static_cast<uint8_t>(text[n]);
        ++n;
    }
    p.length_ = n;
    return p;
}

PasswordBytes PasswordBytes::FromUtf16(const char16_t* text) {
    PasswordBytes p;
    p.bytes_ = vesp::platform::SecretBytes(kKeptBytes + 1);
    if (!p.bytes_.valid() || text == nullptr) return p;
    size_t n = 0;
    bool lastWasZero = false;
    for (size_t unit = 0; n < kKeptBytes; ++unit) {
        const uint8_t pair[2] = {static_cast<uint8_t>(text[unit] & 0xFF), static_cast<uint8_t>(text[unit] >> 8)};
        bool ended = false;
        for (uint8_t b : pair) {
            if (b == 0) {
                if (lastWasZero) {
                    ended = true;
                    break;
                }
                lastWasZero = true;
                continue;
            }
            lastWasZero = false;
            if (n < kKeptBytes) p.bytes_[n++] = b;
        }
        // A zero unit always holds two zero bytes in a row: the loop ends there at the latest.
        if (ended || text[unit] == 0) break;
    }
    p.length_ = n;
    return p;
}

}  // namespace VespRawDetail
