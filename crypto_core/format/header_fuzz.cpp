// Feeds arbitrary files to the container search, the signature parser and the slot and
// version-2 openers, as any reader of outside files would.
//
// What it reaches: in file mode the search through the first 512 bytes and the glue
// trailer; in header mode the signature parser, the version-2 record bounds and, with the
// check value forced to the empty password's, FindOpeningKeySlot (the slot search both
// openers run): key-block decryption, the slot-byte test and the moving on past a slot
// whose check matched but whose key block names another. With the seal bit set the chosen
// slot's key block is re-encrypted under that password's slot key with its slot byte
// right, so the open completes: volume keying, the LRW tables and a sector encrypted and
// decrypted in the header's mode.
// The seeds (header_fuzz_seeds/, written by its make_seeds.py) hold every version and
// cipher row with each of the five slots, sealed; version-2 records of both record codes
// and ciphers; and glued files, which need the runner's -max_len above 10,240 bytes.
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 60 s from the seeds,
// then the corpus replayed; 2026-12-17): key_slot.cpp, header_signature.cpp,
// container_locator.cpp and slot_key_derivation.cpp 230 of 315 lines (73.0%). Of the
// reading code all but five lines: key_slot.cpp 135 of 209, where the 69 others make slots
// (CreateKeySlot, CreateHiddenKeySlot, which no reader runs) and the five are a version the
// signature parser never lets through and the LRW tables' allocation failing;
// header_signature.cpp 23 of 33 (the rest builds signatures); container_locator.cpp 59 of 60.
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
#include "crypto_core/testing/slot_sealing.h"
#include "platform/byte_order.h"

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

void MatchSlot(std::vector<uint8_t>& header, size_t index) {
  vesp::testing::MatchSlotCheck(header, index, kNoPassword, 0);
}

void OpenFoundHeader(std::vector<uint8_t>& header, size_t got, bool matchCheck, bool seal) {
  int32_t version = 0, code = 0;
  if (ParseHeaderSignature(header.data(), &version, &code) != 0) return;
  KeyContext* ctx = nullptr;
  if (version == HEADER_V2) {
    const size_t r = LoadBe16(header.data() + kV2RecordOffsetField);
    if (matchCheck && r + sizeof(V2KeyRecord) <= got)
      vesp::testing::MatchRecordCheck(header, r, kNoPassword, 0);
    OpenV2Header(header.data(), got, "", &version, &ctx);
    FreeKeyContext(ctx);
    return;
  }
  // The byte after the signature picks the slot that opens; the bits of the next one give
  // the slots before it the empty password's check value too, unsealed, so that the search
  // meets a check that matched by chance (a key block naming another slot) and moves on.
  const int slot = 1 + header[16] % 5;
  const size_t i = static_cast<size_t>(slot - 1);
  if (matchCheck) {
    for (size_t before = 0; before < i; ++before) {
      if ((header[17] >> before & 1) != 0) MatchSlot(header, before);
    }
    MatchSlot(header, i);
  }
  if (matchCheck && seal) vesp::testing::SealKeyBlock(header, i, code, kNoPassword, 0);
  // The search both openers of a container run.
  int found = 0;
  uint32_t dataStart[2] = {0, 0};
  const int result = FindOpeningKeySlot(header.data(), "", code, &found, &version, &ctx, dataStart);
  if (result != kSlotOk) {
    if (ctx != nullptr) __builtin_trap();  // a refused search hands out no context
    return;
  }
  if (found < kFirstSlot || found > kSlotCount || ctx == nullptr) __builtin_trap();
  uint8_t sector[512] = {};
  EncryptSectors(ctx, sector, 1, 1);
  DecryptSectors(ctx, sector, 1, 1);
  FreeKeyContext(ctx);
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
