// Opens the HTTP source over a fake server whose file and answers come from fuzz data:
// where the signature, the trailer offset and the header lie, whether the size is known,
// and which requests fail or come back short. Nothing may read or write out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http_source.h"

namespace {

using namespace VespRawDetail;

class FuzzTransport final : public IHttpTransport {
public:
    FuzzTransport(std::vector<uint8_t> file, bool sizeKnown, uint32_t failMask, uint32_t shortMask)
        : file_(std::move(file)), sizeKnown_(sizeKnown), failMask_(failMask), shortMask_(shortMask) {}
    HttpHeadResult Head() override { return {0, sizeKnown_, file_.size()}; }
    HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) override {
        const uint32_t bit = 1u << (requests_++ % 32);
        if ((failMask_ & bit) != 0 || offset >= file_.size()) return {};
        size_t available = static_cast<size_t>(std::min<uint64_t>(count, file_.size() - offset));
        if ((shortMask_ & bit) != 0) available /= 2;
        std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(offset), available, target);
        return {true, available};
    }
    void Reset() override {}

private:
    std::vector<uint8_t> file_;
    bool sizeKnown_;
    uint32_t failMask_, shortMask_;
    uint32_t requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    const bool sizeKnown = data[0] & 1;
    const uint32_t failMask = data[1] | (data[2] << 8);
    const uint32_t shortMask = data[3] | (data[4] << 8);
    // The file: the fuzz bytes placed at a chosen offset in a zeroed file of up to 64 KiB,
    // so that signatures and trailers can land anywhere.
    const size_t length = 512 + ((data[5] | (data[6] << 8)) % 65024);
    const size_t at = (data[7] | (data[8] << 8)) % length;
    std::vector<uint8_t> file(length, 0);
    std::copy_n(data + 12, std::min(size - 12, length - at), file.begin() + static_cast<std::ptrdiff_t>(at));
    // An optional signature at a chosen spot, so that the header path is reached often.
    if (data[9] & 1) {
        const size_t sig = (data[10] | (data[11] << 8)) % 497;
        const uint8_t signature[16] = {'T', 'W', 'L', '6', 0, static_cast<uint8_t>(data[9] & 2 ? 12 : 11)};
        std::copy_n(signature, 16, file.begin() + static_cast<std::ptrdiff_t>(sig));
    }
    const char* password = data[9] & 4 ? "" : "pw";
    CVespVolumeHTTPSource source(std::make_unique<FuzzTransport>(std::move(file), sizeKnown, failMask, shortMask),
                                 password);
    if (source.IsOpen()) {
        std::vector<uint8_t> buffer(40 * 512);
        source.ReadSectors(0, 1, buffer.data());
        source.ReadSectors(source.SectorCount() > 40 ? source.SectorCount() - 40 : 0, 40, buffer.data());
    }
    return 0;
}
