// Opens the HTTP source over a fake server whose file and answers come from fuzz data:
// where the signature, the trailer offset and the header lie, whether the size is known,
// and which requests fail or come back short. Nothing may read or write out of bounds.
//
// What it reaches: the size probe, the signature and trailer search over ranged reads,
// the slot tries and, in keyed mode, a real header (one per cipher, made once by the
// container builder) whose volume sectors are the fuzz bytes encrypted under its key, so
// the open gets past the slot, decrypts the boot sector and serves decrypted reads through
// the cache with failing and short answers mixed in. The HEAD answer may fail (each open
// error the transport gives) or lie about the size, too short or too long, so that the
// search, the grid and the reads meet a file that is not the size it was said to be.
//
// Input: [size known, HEAD: truth / fails / short / long, by how much][fail mask (2)]
// [short mask (2)][file length (2)][offset (2)][signature, keyed, cipher][signature or
// container offset (2)][file bytes or plain volume sectors...]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/testing/container_builder.h"
#include "raw_engine/source/http_source.h"

namespace {

using namespace VespRawDetail;

constexpr char kKeyedPassword[] = "pw";
constexpr size_t kSector = 512;

// A header that opens with kKeyedPassword, and its key for sealing the fuzz sectors.
struct KeyedHeader {
  std::vector<uint8_t> header;
  uint64_t dataOffset = 0;
  vesp::crypto::KeyContext* key = nullptr;
};

KeyedHeader MakeKeyedHeader(int32_t cipherCode) {
  KeyedHeader made;
  char folder[] = "/tmp/http-source-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return made;
  const std::string image = std::string(folder) + "/plain.img";
  const std::string container = std::string(folder) + "/c.twl";
  std::vector<uint8_t> plain(8 * kSector, 0);
  plain[11] = 0x00;
  plain[12] = 0x02;
  plain[19] = 8;
  if (FILE* f = std::fopen(image.c_str(), "wb")) {
    std::fwrite(plain.data(), 1, plain.size(), f);
    std::fclose(f);
  }
  vesp::testing::ContainerRecipe recipe;
  recipe.cipherCode = cipherCode;
  recipe.passwords = {{1, kKeyedPassword, 0}};
  recipe.tail = false;
  std::string error;
  vesp::testing::ContainerFacts facts;
  if (vesp::testing::MakeContainer(recipe, image, container, &error, &facts)) {
    made.header.resize(facts.dataOffset);
    if (FILE* f = std::fopen(container.c_str(), "rb")) {
      if (std::fread(made.header.data(), 1, made.header.size(), f) != made.header.size())
        made.header.clear();
      std::fclose(f);
    }
    int32_t version = 0;
    uint32_t dataStart[2] = {0, 0};
    if (!made.header.empty() &&
        vesp::crypto::OpenKeySlot(made.header.data(), 1, kKeyedPassword, cipherCode, &version,
                                  &made.key, dataStart) != 0) {
      vesp::crypto::FreeKeyContext(made.key);
      made.key = nullptr;
    }
    made.dataOffset = facts.dataOffset;
  }
  unlink(container.c_str());
  unlink(image.c_str());
  rmdir(folder);
  return made;
}

const KeyedHeader& KeyedHeaderFor(int which) {
  static const std::array<KeyedHeader, 3> headers = {MakeKeyedHeader(11), MakeKeyedHeader(12),
                                                     MakeKeyedHeader(99)};
  return headers[static_cast<size_t>(which) % headers.size()];
}

// The container at `at`: the real header, then the fuzz bytes as plain volume sectors
// (the boot sector told to use 512-byte sectors) encrypted under its key.
bool PlaceKeyedContainer(std::vector<uint8_t>& file, size_t at, const uint8_t* plain,
                         size_t plainLength, int which) {
  const KeyedHeader& keyed = KeyedHeaderFor(which);
  if (keyed.key == nullptr) return false;
  const size_t sectors = 1 + std::min<size_t>(plainLength / kSector, 63);
  file.assign(at + keyed.dataOffset + sectors * kSector, 0);
  std::copy(keyed.header.begin(), keyed.header.end(),
            file.begin() + static_cast<std::ptrdiff_t>(at));
  uint8_t* volume = file.data() + at + keyed.dataOffset;
  std::copy_n(plain, std::min(plainLength, sectors * kSector), volume);
  volume[11] = 0x00;
  volume[12] = 0x02;
  return vesp::crypto::EncryptSectors(keyed.key, volume, 1, sectors) == 0;
}

// What HEAD says: bit 0 of `how` whether the length is known; bits 1-2 the truth, an open
// error (bits 3-4 pick which), a length short by bits 3-7 times 509 bytes (at least one),
// or one as much too long.
HttpHeadResult HeadAnswer(uint8_t how, uint64_t length) {
  const bool known = (how & 1) != 0;
  const uint64_t off = uint64_t((how >> 3) + 1) * 509;
  switch ((how >> 1) & 3) {
    case 0:
      return {0, known, length};
    case 1:
      return {14 + (how >> 3) % 3, known, length};
    case 2:
      return {0, known, length > off ? length - off : 0};
    default:
      return {0, known, length + off};
  }
}

class FuzzTransport final : public IHttpTransport {
 public:
  FuzzTransport(std::vector<uint8_t> file, uint8_t head, uint32_t failMask, uint32_t shortMask)
      : file_(std::move(file)), head_(head), failMask_(failMask), shortMask_(shortMask) {}
  HttpHeadResult Head() override { return HeadAnswer(head_, file_.size()); }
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
  uint8_t head_;
  uint32_t failMask_, shortMask_;
  uint32_t requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint32_t failMask = data[1] | (data[2] << 8);
  const uint32_t shortMask = data[3] | (data[4] << 8);
  // The file: the fuzz bytes placed at a chosen offset in a zeroed file of up to 64 KiB,
  // so that signatures and trailers can land anywhere.
  const size_t length = 512 + ((data[5] | (data[6] << 8)) % 65024);
  const size_t at = (data[7] | (data[8] << 8)) % length;
  std::vector<uint8_t> file(length, 0);
  std::copy_n(data + 12, std::min(size - 12, length - at),
              file.begin() + static_cast<std::ptrdiff_t>(at));
  // An optional signature at a chosen spot, so that the header path is reached often.
  if (data[9] & 1) {
    const size_t sig = (data[10] | (data[11] << 8)) % 497;
    const uint8_t signature[16] = {'T', 'W', 'L',
                                   '6', 0,   static_cast<uint8_t>(data[9] & 2 ? 12 : 11)};
    std::copy_n(signature, 16, file.begin() + static_cast<std::ptrdiff_t>(sig));
  }
  const char* password = data[9] & 4 ? "" : kKeyedPassword;
  if ((data[9] & 8) != 0 && !PlaceKeyedContainer(file, (data[10] | (data[11] << 8)) % 497,
                                                 data + 12, size - 12, data[9] >> 4))
    return 0;
  CVespVolumeHTTPSource source(
      std::make_unique<FuzzTransport>(std::move(file), data[0], failMask, shortMask), password);
  if (source.IsOpen()) {
    std::vector<uint8_t> buffer(40 * 512);
    source.ReadSectors(0, 1, buffer.data());
    source.ReadSectors(source.SectorCount() > 40 ? source.SectorCount() - 40 : 0, 40,
                       buffer.data());
  }
  return 0;
}
