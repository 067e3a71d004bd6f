// Feeds arbitrary files to the container search, the signature parser and the slot and
// version-2 openers, as any reader of outside files would.
//
// What it reaches: in file mode the search through the first 512 bytes and the glue
// trailer; in header mode the signature parser, the version-2 record bounds and, with the
// check value forced to the empty password's, key-block decryption and the slot-byte test.
// With the seal bit set the chosen slot's key block is re-encrypted under that password's
// slot key with its slot byte right, so the open completes: volume keying, the LRW tables
// and a sector encrypted and decrypted in the header's mode.
// The seeds (header_fuzz_seeds/, written by its make_seeds.py) hold every version and
// cipher row with each of the five slots, sealed; version-2 records of both record codes
// and ciphers; and glued files, which need the runner's -max_len above 10,240 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/container_locator.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/slot_key_derivation.h"
#include "platform/byte_order.h"
#include "platform/secure_memory.h"

using namespace vesp::crypto;
using vesp::platform::LoadBe16;

namespace {

// The fuzzer's slots are keyed with the empty password.
const uint8_t kNoPassword[1] = {0};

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

// Gives the slot (or version-2 record) the check value of the empty password, so the
// run gets past the check into key-block decryption, slot byte and version handling.
void MatchCheck(std::vector<uint8_t>& header, size_t saltAt, size_t checkAt) {
  DeriveSlotCheck(kNoPassword, 0, header.data() + saltAt, header.data() + checkAt);
}

// Encrypts the slot's key block (its bytes taken as the plain block) under the empty
// password's slot key, with the slot byte naming the slot.
void SealKeyBlock(std::vector<uint8_t>& header, size_t index, int32_t code) {
  if (code != CIPHER_AES && code != CIPHER_AES_XTS && code != CIPHER_BLOWFISH) return;
  KeyContext* ctx = AllocKeyContext();
  if (ctx == nullptr) return;
  uint8_t slotKey[32];
  const vesp::platform::ScopedWipe wipeSlotKey(slotKey, sizeof slotKey);
  DeriveSlotKey(kNoPassword, 0, header.data() + offsetof(ContainerHeader, slotSalt) + 20 * index,
                slotKey);
  SetupCipherKey(code, slotKey, &ctx->blowfishSchedule, ctx->dataKeySchedule);
  uint8_t* block = header.data() + offsetof(ContainerHeader, keyBlock) + 512 * index;
  block[offsetof(KeyBlock, slotByte)] = static_cast<uint8_t>(10 + index);
  EncryptCipherBlocks(code, block, &ctx->blowfishSchedule, ctx->dataKeySchedule,
                      static_cast<uint32_t>(512 / CipherBlockSize(code)));
  FreeKeyContext(ctx);
}

void OpenFoundHeader(std::vector<uint8_t>& header, size_t got, bool matchCheck, bool seal) {
  int32_t version = 0, code = 0;
  if (ParseHeaderSignature(header.data(), &version, &code) != 0) return;
  KeyContext* ctx = nullptr;
  if (version == HEADER_V2) {
    const size_t r = LoadBe16(header.data() + kV2RecordOffsetField);
    if (matchCheck && r + sizeof(V2KeyRecord) <= got)
      MatchCheck(header, r + offsetof(V2KeyRecord, salt), r + offsetof(V2KeyRecord, check));
    OpenV2Header(header.data(), got, "", &version, &ctx);
    FreeKeyContext(ctx);
    return;
  }
  // One slot per input keeps each run short; the byte after the signature picks it.
  const int slot = 1 + header[16] % 5;
  const size_t i = static_cast<size_t>(slot - 1);
  if (matchCheck)
    MatchCheck(header, offsetof(ContainerHeader, slotSalt) + 20 * i,
               offsetof(ContainerHeader, slotCheck) + 2 * i);
  if (matchCheck && seal) SealKeyBlock(header, i, code);
  uint32_t dataStart[2] = {0, 0};
  const int result = OpenKeySlot(header.data(), slot, "", code, &version, &ctx, dataStart);
  if (result == 0) {
    uint8_t sector[512] = {};
    EncryptSectors(ctx, sector, 1, 1);
    DecryptSectors(ctx, sector, 1, 1);
  }
  if (result != 3) FreeKeyContext(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool headerMode = (data[0] & 1) != 0;
  const bool seal = (data[0] & 2) != 0;
  ++data;
  --size;
  std::vector<uint8_t> header(kContainerHeaderSize, 0);
  if (headerMode) {
    // The input is a header as read from a container start.
    const size_t got = size < header.size() ? size : header.size();
    std::memcpy(header.data(), data, got);
    OpenFoundHeader(header, got, true, seal);
    return 0;
  }
  // The input is a whole file, searched as any reader searches it.
  FuzzReader reader(data, size);
  ContainerLocation where;
  if (!LocateContainer(reader, &where)) return 0;
  const size_t got = reader.ReadAt(where.start, header.data(), header.size());
  OpenFoundHeader(header, got, false, false);
  return 0;
}
