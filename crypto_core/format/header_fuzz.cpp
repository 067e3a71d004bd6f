// Feeds arbitrary files to the container search, the signature parser and the slot and
// version-2 openers, as any reader of outside files would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher/key_context.h"
#include "format/container_locator.h"
#include "format/header_records.h"
#include "format/header_signature.h"
#include "format/key_slot.h"

using namespace vesp::crypto;

namespace {

class FuzzReader : public ContainerByteReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Length(uint64_t* length) override {
        *length = size_;
        return true;
    }
    size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
        if (offset >= size_) return 0;
        const size_t n = length < size_ - offset ? length : static_cast<size_t>(size_ - offset);
        std::memcpy(buffer, data_ + offset, n);
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader reader(data, size);
    ContainerLocation where;
    if (!LocateContainer(reader, &where)) return 0;

    // Up to a header's worth from the container start; the rest reads as zeros.
    std::vector<uint8_t> header(kContainerHeaderSize, 0);
    const size_t got = reader.ReadAt(where.start, header.data(), header.size());
    int32_t version = 0, code = 0;
    if (ParseHeaderSignature(header.data(), &version, &code) != 0) return 0;

    if (version == HEADER_V2) {
        KeyContext* ctx = nullptr;
        OpenV2Header(header.data(), got, "", &version, &ctx);
        FreeKeyContext(ctx);
        return 0;
    }
    // One slot per input keeps each run short; the byte after the signature picks it.
    const int slot = 1 + header[16] % 5;
    KeyContext* ctx = nullptr;
    uint32_t dataStart[2] = {0, 0};
    const int result = OpenKeySlot(header.data(), slot, "", code, &version, &ctx, dataStart);
    if (result != 3) FreeKeyContext(ctx);
    return 0;
}
