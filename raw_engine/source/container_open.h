// Opening a located container, the same for every source: read its header, try the key
// slots with the password, and take the volume's sector size and count from its boot
// sector. The sources differ only in how they read bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cipher/key_context.h"
#include "container_layout.h"
#include "format/container_locator.h"

namespace VespRawDetail {

// Open errors written through the open functions' error pointer.
enum OpenError : int32_t {
    kOpenOk = 0,
    kOpenNoMemory = 2,
    kOpenWrongPassword = 3,
    kOpenUnsupported = 4,
    kOpenUnreadable = 11,
    kOpenNoHeader = 13,
    kOpenHttpSetup = 14,
    kOpenHttpAnswer = 15,
    kOpenHttpRequest = 16,
    kOpenBadSignature = 17,
    kOpenReadOnlySlot = 40,
    kOpenNoSourceMemory = 100,
    kOpenHttpRead = 6060,
    kOpenSlotMismatch = 3001,
};

constexpr uint16_t kServedSectorBytes = 512;

class ContainerBytes {
public:
    virtual ~ContainerBytes() = default;
    // Exactly `count` bytes at `offset`, or false.
    virtual bool ReadExact(uint64_t offset, size_t count, uint8_t* buffer) = 0;
};

struct KeyContextFree {
    void operator()(vesp::crypto::KeyContext* c) const { vesp::crypto::FreeKeyContext(c); }
};
using KeyContextPtr = std::unique_ptr<vesp::crypto::KeyContext, KeyContextFree>;

struct OpenedContainer {
    ContainerLayout layout;
    KeyContextPtr key;  // empty without a password
    uint16_t openedSlot = 0;
    uint16_t sectorSize = 0;
    uint32_t sectorCount = 0;
};

// `password` holds `passwordLength` bytes (no zero among them). An empty password opens no
// slot: the bytes from the container start on are then served as a plain volume.
// A writable open refuses a password that opens only slot 3 or 4 (40).
int32_t OpenLocatedContainer(ContainerBytes& bytes, const vesp::crypto::ContainerLocation& where,
                             const uint8_t* password, size_t passwordLength, bool writable,
                             OpenedContainer& out);

// Decrypts or encrypts `count` sectors of 512 bytes that start at file `position`; false
// when the context's version and cipher name no sector mode.
bool DecryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count);
bool EncryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count);

}  // namespace VespRawDetail
