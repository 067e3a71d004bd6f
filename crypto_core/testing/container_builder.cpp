/*
 * Builds, reads and rewrites encrypted container files for tests by calling the crypto core
 * directly. MakeContainer checks a recipe and has the core create the volume keys. It then wraps a
 * copy of those keys for each password into a kContainerHeaderSize-byte header, or into a single
 * version-2 record. Finally it lays out the carrier, filler, encrypted volume, optional hidden
 * volume, header, random tail and glue trailer in one output file. ExtractImage and ReplaceImage
 * share OpenContainer, which finds the container through the locator, parses its signature and
 * tries the key slots until one opens. All three move sector data in 256-sector chunks through
 * CryptSectors, whose sector numbering has to match the engines' for each header version.
 */
#include "crypto_core/testing/container_builder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/pbkdf2.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/container_locator.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/random_pool.h"
#include "platform/byte_order.h"
#include "platform/unique_fd.h"
#include "platform/whole_io.h"

namespace vesp::testing {

using vesp::platform::ReadFullyAt;
using vesp::platform::ReadUpToAt;
using vesp::platform::StoreBe16;
using vesp::platform::StoreBe32;
using vesp::platform::StoreBe64;
using vesp::platform::WriteFullyAt;

using namespace vesp::crypto;

namespace {

// Sectors per read or write in WriteVolume and ExtractImage, so the buffers stay at 256 sectors
// whatever the volume size.
constexpr size_t kChunkSectors = 256;

// Deleter that makes ContextPtr release key contexts through FreeKeyContext, so every early return
// frees them.
struct ContextFree {
  void operator()(KeyContext* context) const { FreeKeyContext(context); }
};
using ContextPtr = std::unique_ptr<KeyContext, ContextFree>;

using Fd = vesp::platform::UniqueFd;

// Keeps each failure path to one line: the message is stored only when the caller passed a string,
// and the result is always false.
bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Gives 0 when fstat fails, so callers that reject empty images also reject files they cannot
// stat.
uint64_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// getrandom may return fewer bytes than asked for, or fail. The loop keeps calling and counts only
// positive results until exactly length bytes are filled.
void FillRandom(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = getrandom(out + done, length - done, 0);
    if (got > 0) done += static_cast<size_t>(got);
  }
}

// Keeps the random pool running for the builder's key material, unless a caller
// already runs it.
class PoolSession {
 public:
  // Starts the pool only when CheckRandomPoolFresh returns non-zero, and remembers that, so the
  // destructor stops only a pool this object started. MakeContainer keeps one alive across all of
  // its key creation.
  PoolSession() : started_(CheckRandomPoolFresh() != 0) {
    if (started_) StartRandomPool();
  }
  ~PoolSession() {
    if (started_) StopRandomPool();
  }
  PoolSession(const PoolSession&) = delete;
  PoolSession& operator=(const PoolSession&) = delete;

 private:
  bool started_;
};

// Ciphers a key slot can be wrapped with. MakeContainer falls back to CIPHER_AES for any other
// code.
bool IsSlotCipher(int32_t code) {
  return code == CIPHER_AES || code == CIPHER_AES_XTS || code == CIPHER_BLOWFISH;
}

// The version and cipher pairs MakeContainer builds without allowInvalidCombination. Version 6
// takes codes 11, 12 and 99; versions 5, 4 and 2 take 11 and 99; any other version is refused.
bool IsValidCombination(int32_t version, int32_t code) {
  if (version == HEADER_V6) return code == 11 || code == 12 || code == 99;
  if (version == HEADER_V5 || version == HEADER_V4 || version == HEADER_V2)
    return code == 11 || code == 99;
  return false;
}

// The sector number the engines give the sector at byte position `pos` of the file.
uint64_t SectorNumberAt(int32_t version, uint64_t containerStart, uint64_t dataStartSectors,
                        uint64_t pos) {
  // A volume with its own data start (the hidden one) counts from 1 at its first sector. For
  // example, with 512-byte sectors, a data start of 779 and the container at 0, byte 779 * 512
  // gets number 1.
  if (dataStartSectors != 0)
    return (pos - containerStart - dataStartSectors * kSectorSize) / kSectorSize + 1;
  // Version 4 counts from the file start minus 10, kept in 32 bits. For example, a container at
  // offset 300 has its first volume byte at 300 + 5632 = 5932; 5932 / 512 = 11, so its number is
  // 1.
  if (version == HEADER_V4)  // counted from the start of the file, in 32 bits
    return static_cast<uint32_t>(static_cast<uint32_t>(pos) / kSectorSize - 10u);
  // Other versions count from 1 at the first sector after the header, relative to containerStart.
  return (pos - containerStart - kContainerHeaderSize) / kSectorSize + 1;
}

// Byte distance from the container start to the first volume sector: the volume's own data start
// if it has one, else just past the header.
uint64_t VolumeOffset(uint64_t dataStartSectors) {
  return dataStartSectors != 0 ? dataStartSectors * kSectorSize : kContainerHeaderSize;
}

// Encrypts (or decrypts) `count` sectors that sit at file position `pos`. A context
// without a sector mode leaves them as they are.
void CryptSectors(const KeyContext* ctx, bool encrypt, uint8_t* data, uint64_t count,
                  uint64_t containerStart, uint64_t dataStartSectors, uint64_t pos) {
  // Each sector is handled alone because its number depends on its own file position. The version
  // comes from the context, so callers must set ctx->version first.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t number =
        SectorNumberAt(ctx->version, containerStart, dataStartSectors, pos + i * kSectorSize);
    uint8_t* sector = data + i * kSectorSize;
    if (encrypt)
      EncryptSectors(ctx, sector, number, 1);
    else
      DecryptSectors(ctx, sector, number, 1);
  }
}

// Copies the plain image at `imageFd` into the container, encrypting it.
bool WriteVolume(const KeyContext* ctx, int imageFd, uint64_t sectors, int outFd,
                 uint64_t containerStart, uint64_t dataStartSectors, std::string* error) {
  // The image's sector `first` lands at base + first * kSectorSize. Each chunk is encrypted before
  // it is written, and any short read of the image fails the whole build.
  std::vector<uint8_t> buffer(kChunkSectors * kSectorSize);
  const uint64_t base = containerStart + VolumeOffset(dataStartSectors);
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    // The last chunk shrinks to the sectors left. For example, 1000 sectors give three chunks of
    // 256 and one of 232.
    const uint64_t n = std::min<uint64_t>(kChunkSectors, sectors - first);
    if (!ReadFullyAt(imageFd, first * kSectorSize, buffer.data(), n * kSectorSize))
      return Fail(error, "cannot read the plain image");
    const uint64_t pos = base + first * kSectorSize;
    CryptSectors(ctx, true, buffer.data(), n, containerStart, dataStartSectors, pos);
    if (!WriteFullyAt(outFd, pos, buffer.data(), n * kSectorSize))
      return Fail(error, "cannot write the container");
  }
  return true;
}

// Only the derived-key bytes a slot uses: 0-31 (blocks 1-2) and 254-255 (block 13); the
// rest of dk stays zero. Three blocks instead of thirteen keeps sanitizer runs short.
void DeriveKeyAndCheck(const std::string& password, const uint8_t* salt,
                       uint8_t dk[kDerivedKeyLength]) {
  std::memset(dk, 0, kDerivedKeyLength);
  const auto* bytes = reinterpret_cast<const uint8_t*>(password.data());
  uint8_t blocks[40];
  // Each block here is 20 bytes (40 for blocks 1 and 2, of which the first 32 are kept). Block 13
  // covers dk bytes 240 to 259, so its first 16 bytes fill 240 to 255, which includes the check
  // bytes 254 and 255.
  DeriveHeaderKeyBlocks(bytes, password.size(), salt, 1, 2, blocks);
  std::memcpy(dk, blocks, 32);
  uint8_t last[20];
  DeriveHeaderKeyBlocks(bytes, password.size(), salt, 13, 1, last);
  std::memcpy(dk + 240, last, 16);
  // Wipes the stack copies; the caller wipes dk itself.
  explicit_bzero(blocks, sizeof blocks);
  explicit_bzero(last, sizeof last);
}

// Wraps the volume's key material into `slot` of the header under `password`.
bool WrapIntoSlot(const KeyContext& volume, int32_t keyCipher, const SlotPassword& entry,
                  uint64_t dataStartSectors, uint8_t* header, std::string* error) {
  // Slot numbers are 1-based and already checked to be 1..kSlotCount by MakeContainer; i indexes
  // the per-slot header arrays.
  const size_t i = static_cast<size_t>(entry.slot - 1);
  uint8_t salt[kSaltLength];
  uint8_t block[kSectorSize];
  // The block starts fully random, so every byte not overwritten below (past the key material and
  // the fields) stays random.
  if (GetRandomBytes(salt, sizeof salt) != 0 || GetRandomBytes(block, sizeof block) != 0)
    return Fail(error, "no random bytes");
  std::memcpy(block, volume.keyMaterial, sizeof volume.keyMaterial);
  // The data start is stored big-endian as two 32-bit halves; MakeContainer always passes 0 here.
  StoreBe32(block + offsetof(KeyBlock, dataStartLow), static_cast<uint32_t>(dataStartSectors));
  StoreBe32(block + offsetof(KeyBlock, dataStartHigh),
            static_cast<uint32_t>(dataStartSectors >> 32));
  // The default slot byte is 9 + slot, so slot 1 gets 10 and slot 5 gets 14. A non-zero override
  // makes the block name another slot, which the test expects the core to refuse.
  block[offsetof(KeyBlock, slotByte)] =
      entry.slotByteOverride != 0 ? entry.slotByteOverride : static_cast<uint8_t>(9 + entry.slot);

  uint8_t dk[kDerivedKeyLength];
  DeriveKeyAndCheck(entry.password, salt, dk);
  // A separate context holds the slot key's schedules, so the volume context's own schedules are
  // left untouched.
  ContextPtr keys(AllocKeyContext());
  if (keys.get() == nullptr) return Fail(error, "no memory");
  SetupCipherKey(keyCipher, dk, &keys->blowfishSchedule, keys->dataKeySchedule);
  const size_t step = static_cast<size_t>(CipherBlockSize(keyCipher));
  // Each cipher block of the 512-byte key block is encrypted on its own, with no chaining between
  // blocks.
  for (size_t at = 0; at < sizeof block; at += step)
    EncryptCipherBlock(keyCipher, block + at, &keys->blowfishSchedule, keys->dataKeySchedule);

  // Header layout per slot: a 20-byte salt, two check bytes (dk[255] first, then dk[254]) and a
  // 512-byte key block, each array indexed by i.
  std::memcpy(header + offsetof(ContainerHeader, slotSalt) + 20 * i, salt, sizeof salt);
  header[offsetof(ContainerHeader, slotCheck) + 2 * i] = dk[255];
  header[offsetof(ContainerHeader, slotCheck) + 2 * i + 1] = dk[254];
  std::memcpy(header + offsetof(ContainerHeader, keyBlock) + 512 * i, block, sizeof block);
  explicit_bzero(dk, sizeof dk);
  return true;
}

// The version-2 key record at R from the magic.
bool WriteV2Record(const KeyContext& volume, int32_t keyCipher, const ContainerRecipe& recipe,
                   uint8_t* header, std::string* error) {
  const size_t r = recipe.v2RecordOffset;
  // r counts from the magic at the header start. It must leave room for the magic, cipher code and
  // offset field before it (at least 8) and keep the whole record inside the header.
  if (r < 8 || r + sizeof(V2KeyRecord) > kContainerHeaderSize)
    return Fail(error, "version-2 record offset out of range");
  std::memcpy(header, "TWL2", 4);
  StoreBe16(header + 4, static_cast<uint16_t>(recipe.cipherCode));
  StoreBe16(header + kV2RecordOffsetField, static_cast<uint16_t>(r));
  uint8_t* rec = header + r;
  StoreBe16(rec + offsetof(V2KeyRecord, recordCode), recipe.v2RecordCode);
  StoreBe16(rec + offsetof(V2KeyRecord, cipherCode), static_cast<uint16_t>(recipe.cipherCode));
  uint8_t* salt = rec + offsetof(V2KeyRecord, salt);
  if (GetRandomBytes(salt, kSaltLength) != 0) return Fail(error, "no random bytes");
  // Only the first password counts in a version-2 container, and the empty password is used when
  // none is given. The conditional yields a temporary, and binding it to the const reference
  // extends its life to the end of the function.
  const std::string& password =
      recipe.passwords.empty() ? std::string() : recipe.passwords.front().password;
  uint8_t dk[kDerivedKeyLength];
  DeriveKeyAndCheck(password, salt, dk);
  ContextPtr keys(AllocKeyContext());
  if (keys.get() == nullptr) return Fail(error, "no memory");
  SetupCipherKey(keyCipher, dk, &keys->blowfishSchedule, keys->dataKeySchedule);
  uint8_t* material = rec + offsetof(V2KeyRecord, keyMaterial);
  std::memcpy(material, volume.keyMaterial, sizeof volume.keyMaterial);
  const size_t step = static_cast<size_t>(CipherBlockSize(keyCipher));
  // Only the key material is encrypted, in place and block by block; record code, cipher code,
  // salt and check stay plain.
  for (size_t at = 0; at < sizeof volume.keyMaterial; at += step)
    EncryptCipherBlock(keyCipher, material + at, &keys->blowfishSchedule, keys->dataKeySchedule);
  rec[offsetof(V2KeyRecord, check)] = dk[255];
  rec[offsetof(V2KeyRecord, check) + 1] = dk[254];
  explicit_bzero(dk, sizeof dk);
  return true;
}

// Adapts a file descriptor to the locator's reader interface. Length always succeeds (0 if fstat
// fails), and ReadAt turns read errors into 0 bytes and short reads into their count.
class FdReader : public ContainerByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool Length(uint64_t* length) override {
    *length = FileSize(fd_);
    return true;
  }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    const ssize_t got = ReadUpToAt(fd_, offset, buffer, length);
    return got < 0 ? 0 : static_cast<size_t>(got);
  }

 private:
  int fd_;
};

// OpenContainer's result: the owning context plus the facts known so far on the path taken.
struct OpenedContainer {
  ContextPtr context;
  ExtractFacts facts;
};

bool OpenContainer(int fd, const ExtractOptions& options, OpenedContainer* opened,
                   std::string* error) {
  FdReader reader(fd);
  ContainerLocation where;
  if (!LocateContainer(reader, &where)) return Fail(error, "no container found");
  std::vector<uint8_t> header(kContainerHeaderSize, 0);
  // A file shorter than a header leaves the rest of the buffer zero. Only the version-2 path
  // passes the real byte count on.
  const size_t got = reader.ReadAt(where.start, header.data(), header.size());
  int32_t version = 0, code = 0;
  if (ParseHeaderSignature(header.data(), &version, &code) != 0)
    return Fail(error, "signature not parsed");
  ExtractFacts& facts = opened->facts;
  facts.containerStart = where.start;
  facts.version = version;
  facts.cipherCode = code;
  KeyContext* ctx = nullptr;
  // Version 2 has a single record and no slots to try, so facts.slot stays 0 and the cipher is
  // taken from the opened context.
  if (version == HEADER_V2) {
    const int result = OpenV2Header(header.data(), got, options.password.c_str(), &version, &ctx);
    if (result != 0) return Fail(error, "version-2 record refused: " + std::to_string(result));
    opened->context = ContextPtr(ctx);
    facts.cipherCode = ctx->cipher;
    return true;
  }
  // A slot of 0 means trying 1..kSlotCount in order; any other value tries only that slot.
  const int firstSlot = options.slot != 0 ? options.slot : 1;
  const int lastSlot = options.slot != 0 ? options.slot : kSlotCount;
  for (int slot = firstSlot; slot <= lastSlot; ++slot) {
    uint32_t dataStart[2] = {0, 0};
    ctx = nullptr;
    const int result =
        OpenKeySlot(header.data(), slot, options.password.c_str(), code, &version, &ctx, dataStart);
    // A wrong password moves on to the next slot. Any other non-OK result ends the search and is
    // reported with its code, for example "key slot refused: 3001".
    if (result == kSlotWrongPassword) continue;
    // Taking ownership before checking the result frees whatever the core allocated, even on
    // refusal.
    ContextPtr owner(ctx);
    if (result != kSlotOk) return Fail(error, "key slot refused: " + std::to_string(result));
    opened->context = std::move(owner);
    facts.slot = slot;
    // The high half is shifted up 32 bits; for example, {5, 1} gives 4294967301.
    facts.dataStartSector = (uint64_t{dataStart[1]} << 32) | dataStart[0];
    return true;
  }
  // Reached only when every slot tried reported a wrong password.
  return Fail(error, "wrong password");
}

}  // namespace

bool MakeContainer(const ContainerRecipe& recipe, const std::string& imagePath,
                   const std::string& outputPath, std::string* error, ContainerFacts* factsOut) {
  // All the recipe checks from here to the carrier check run before any file is opened.
  if (!recipe.allowInvalidCombination && !IsValidCombination(recipe.version, recipe.cipherCode))
    return Fail(error,
                "version and cipher do not go together (use the invalid-combination switch)");
  // Indexed by slot number with index 0 unused; the range check comes first, so the index is
  // always in bounds.
  bool slotTaken[kSlotCount + 1] = {};
  for (const SlotPassword& p : recipe.passwords) {
    if (p.slot < 1 || p.slot > kSlotCount) return Fail(error, "slot must be 1..5");
    if (slotTaken[p.slot]) return Fail(error, "two passwords for one slot");
    slotTaken[p.slot] = true;
    if (p.password.size() > platform::kMaxPasswordBytes)
      return Fail(error, "password longer than 100 bytes");
    if (p.password.find('\0') != std::string::npos)
      return Fail(error, "password holds a zero byte");
    // CreateHiddenKeySlot takes slot 2 for the hidden volume, so no password in the recipe may
    // claim it.
    if (recipe.hidden && p.slot == 2) return Fail(error, "slot 2 belongs to the hidden volume");
  }
  // The signature must start early enough to lie wholly inside the search window. Version 2 is
  // exempt from this check.
  if (recipe.offset > kSearchWindow - sizeof(HeaderSignature) && recipe.version != HEADER_V2)
    return Fail(error, "offset must leave the signature inside the first 512 bytes");
  // The glue trailer is written into the tail, so a carrier without a tail has nowhere to put it.
  if (!recipe.carrierPath.empty() && !recipe.tail)
    return Fail(error, "a glued container needs its tail");

  Fd image(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.ok()) return Fail(error, "cannot open the plain image " + imagePath);
  const uint64_t imageSize = FileSize(image.get());
  // A 512 KiB image gives outerSectors 1024; an empty image or a partial last sector is refused.
  if (imageSize == 0 || imageSize % kSectorSize != 0)
    return Fail(error, "the plain image must be whole sectors");
  const uint64_t outerSectors = imageSize / kSectorSize;

  PoolSession pool;
  const int32_t keyCipher = IsSlotCipher(recipe.cipherCode) ? recipe.cipherCode : CIPHER_AES;

  // The volume's keys, made by the core for slot 1.
  std::vector<uint8_t> header(kContainerHeaderSize, 0);
  // Everything from byte 2560 on is random, so slots without a password hold a random salt, check
  // and key block. Bytes before 2560 stay zero except where the signature or the version-2 record
  // is written.
  FillRandom(header.data() + 2560, kContainerHeaderSize - 2560);
  // Points at a slot-1 entry whose slot CreateKeySlot can write itself. An entry with a slot-byte
  // override is left to WrapIntoSlot so that its override lands in the block.
  const SlotPassword* slot1 = nullptr;
  for (const SlotPassword& p : recipe.passwords)
    if (p.slot == 1 && p.slotByteOverride == 0) slot1 = &p;
  uint8_t block[512], salt[20];
  uint16_t check = 0;
  KeyContext* made = nullptr;
  // Without such an entry the core still needs a password to create the keys. A random 32-letter
  // lowercase one is used, and its salt, check and block never reach the header.
  std::string throwaway(32, 'x');
  FillRandom(reinterpret_cast<uint8_t*>(throwaway.data()), throwaway.size());
  for (char& c : throwaway) c = static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
  const int created =
      CreateKeySlot(keyCipher, slot1 != nullptr ? slot1->password.c_str() : throwaway.c_str(), 1, 0,
                    0, block, salt, &check, &made);
  if (created != 0) return Fail(error, "key slot creation failed: " + std::to_string(created));
  ContextPtr volume(made);
  // The core made this context for a key slot. Version and cipher are replaced so that
  // CryptSectors numbers and encrypts sectors the way this container will be read.
  volume->version = recipe.version;
  volume->cipher = recipe.cipherCode;

  // Version 2 gets only the record. The other versions get the signature, then slot 1's own
  // output, then the same key material wrapped for each remaining password.
  if (recipe.version == HEADER_V2) {
    if (!WriteV2Record(*volume, keyCipher, recipe, header.data(), error)) return false;
  } else {
    BuildHeaderSignature(header.data(), recipe.version, recipe.cipherCode);
    if (slot1 != nullptr) {
      std::memcpy(header.data() + offsetof(ContainerHeader, slotSalt), salt, sizeof salt);
      header[offsetof(ContainerHeader, slotCheck)] = static_cast<uint8_t>(check >> 8);
      header[offsetof(ContainerHeader, slotCheck) + 1] = static_cast<uint8_t>(check);
      std::memcpy(header.data() + offsetof(ContainerHeader, keyBlock), block, sizeof block);
    }
    for (const SlotPassword& p : recipe.passwords) {
      if (&p == slot1) continue;
      if (!WrapIntoSlot(*volume, keyCipher, p, 0, header.data(), error)) return false;
    }
  }
  explicit_bzero(block, sizeof block);

  // Where everything goes.
  uint64_t carrierSize = 0;
  std::unique_ptr<Fd> carrier;
  if (!recipe.carrierPath.empty()) {
    carrier = std::make_unique<Fd>(open(recipe.carrierPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!carrier->ok()) return Fail(error, "cannot open the carrier " + recipe.carrierPath);
    carrierSize = FileSize(carrier->get());
  }
  // For example, a 30001-byte carrier and offset 20 put the container at 30021. At this point end
  // covers only the header and outer volume, not the hidden volume or tail.
  const uint64_t start = carrierSize + recipe.offset;
  uint64_t end = start + kContainerHeaderSize + outerSectors * kSectorSize;

  // O_TRUNC drops any earlier file at this path; 0600 limits the new file to its owner.
  Fd out(open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return Fail(error, "cannot create " + outputPath);

  if (carrier) {
    // The carrier is copied in 64 KiB pieces to the same offsets, so its bytes come first and
    // unchanged.
    std::vector<uint8_t> buffer(1 << 16);
    for (uint64_t at = 0; at < carrierSize; at += buffer.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), carrierSize - at));
      if (!ReadFullyAt(carrier->get(), at, buffer.data(), n) ||
          !WriteFullyAt(out.get(), at, buffer.data(), n))
        return Fail(error, "cannot copy the carrier");
    }
  }
  // Random filler fills the gap between the carrier (or file start) and the container.
  if (recipe.offset > 0) {
    std::vector<uint8_t> filler(recipe.offset);
    FillRandom(filler.data(), filler.size());
    if (!WriteFullyAt(out.get(), carrierSize, filler.data(), filler.size()))
      return Fail(error, "cannot write");
  }
  // The outer volume is written before the hidden one, because the hidden sectors overwrite part
  // of it. Both are written before the header.
  if (!WriteVolume(volume.get(), image.get(), outerSectors, out.get(), start, 0, error))
    return false;

  if (recipe.hidden) {
    const HiddenVolumeRecipe& h = *recipe.hidden;
    // Only versions 6, 5 and 4 can hold a hidden volume.
    if (recipe.version != HEADER_V6 && recipe.version != HEADER_V5 && recipe.version != HEADER_V4)
      return Fail(error, "a hidden volume needs a version 4, 5 or 6 header");
    Fd hiddenImage(open(h.imagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!hiddenImage.ok()) return Fail(error, "cannot open the hidden image " + h.imagePath);
    const uint64_t hiddenSize = FileSize(hiddenImage.get());
    if (hiddenSize == 0 || hiddenSize % kSectorSize != 0)
      return Fail(error, "the hidden image must be whole sectors");
    const uint64_t hiddenSectors = hiddenSize / kSectorSize;
    // End of the outer volume in sectors from the container start, for example 11 header sectors +
    // 1024 = 1035.
    const uint64_t outerEndSector = kContainerHeaderSize / kSectorSize + outerSectors;
    uint64_t hiddenStart = h.dataStartSector;
    // By default the hidden volume ends exactly where the outer one does, for example 1035 - 256 =
    // 779. It must be strictly smaller than the outer volume.
    if (hiddenStart == 0) {
      if (hiddenSectors >= outerSectors)
        return Fail(error, "the hidden volume does not fit in the outer one");
      hiddenStart = outerEndSector - hiddenSectors;
    }
    // An explicit start may lie past the outer end, which grows the file, but not inside the
    // header.
    if (hiddenStart < kContainerHeaderSize / kSectorSize)
      return Fail(error, "the hidden volume overlaps the header");
    KeyContext* hiddenMade = nullptr;
    // Writes the hidden slot into the header buffer, with the data start split into low and high
    // 32-bit halves.
    const int result = CreateHiddenKeySlot(header.data(), recipe.version, h.password.c_str(),
                                           keyCipher, static_cast<uint32_t>(hiddenStart),
                                           static_cast<uint32_t>(hiddenStart >> 32), &hiddenMade);
    if (result != 0) return Fail(error, "hidden key slot failed: " + std::to_string(result));
    ContextPtr hiddenVolume(hiddenMade);
    // Sets the recipe's cipher so the hidden sectors use the same sector mode as the outer ones.
    hiddenVolume->cipher = recipe.cipherCode;
    if (!WriteVolume(hiddenVolume.get(), hiddenImage.get(), hiddenSectors, out.get(), start,
                     hiddenStart, error))
      return false;
    // Grows end when the hidden volume reaches past the outer one, for example a start of 3000
    // plus 256 sectors.
    end = std::max(end, start + (hiddenStart + hiddenSectors) * kSectorSize);
  }

  // The header goes last, after CreateHiddenKeySlot has changed the buffer.
  if (!WriteFullyAt(out.get(), start, header.data(), header.size()))
    return Fail(error, "cannot write the header");
  if (recipe.tail) {
    // The tail sectors go right after end, past both volumes.
    std::vector<uint8_t> tail(kContainerTailSectors * kSectorSize);
    FillRandom(tail.data(), tail.size());
    if (!WriteFullyAt(out.get(), end, tail.data(), tail.size()))
      return Fail(error, "cannot write the tail");
    end += tail.size();
  }
  // Fixes the file length at end, whatever parts were written.
  if (ftruncate(out.get(), static_cast<off_t>(end)) != 0)
    return Fail(error, "cannot size the container");
  if (carrier) {
    uint8_t trailer[sizeof(GlueTrailer)];
    StoreBe64(trailer, carrierSize);
    // The carrier size is stored big-endian at end - kGlueTrailerLength, over the start of the
    // tail.
    if (!WriteFullyAt(out.get(), end - kGlueTrailerLength, trailer, sizeof trailer))
      return Fail(error, "cannot write the trailer");
  }
  if (factsOut != nullptr)
    *factsOut = ContainerFacts{start, kContainerHeaderSize, outerSectors, end};
  return true;
}

bool ExtractImage(const std::string& containerPath, const ExtractOptions& options,
                  const std::string& outputPath, std::string* error, ExtractFacts* factsOut) {
  Fd in(open(containerPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Fail(error, "cannot open " + containerPath);
  OpenedContainer opened;
  if (!OpenContainer(in.get(), options, &opened, error)) return false;
  ExtractFacts& facts = opened.facts;
  const KeyContext* ctx = opened.context.get();
  const uint64_t base = facts.containerStart + VolumeOffset(facts.dataStartSector);

  uint64_t sectors = options.sectors;
  // With no count given, the size comes from the FAT boot sector in the first decrypted volume
  // sector.
  if (sectors == 0) {
    uint8_t boot[kSectorSize];
    if (!ReadFullyAt(in.get(), base, boot, sizeof boot))
      return Fail(error, "cannot read the boot sector");
    CryptSectors(ctx, false, boot, 1, facts.containerStart, facts.dataStartSector, base);
    // Reads the 16-bit little-endian total-sector count at bytes 19-20, or the 32-bit count at
    // 32-35 when that is zero. A 512 KiB image gives 1024. A wrong key yields random bytes, and
    // only a zero count is caught here.
    sectors = boot[19] | boot[20] << 8;
    if (sectors == 0)
      sectors = boot[32] | boot[33] << 8 | boot[34] << 16 | uint64_t{boot[35]} << 24;
    if (sectors == 0)
      return Fail(error, "the boot sector gives no size (wrong key?); pass the sector count");
  }
  facts.sectors = sectors;

  Fd out(open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return Fail(error, "cannot create " + outputPath);
  std::vector<uint8_t> buffer(kChunkSectors * kSectorSize);
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    const uint64_t n = std::min<uint64_t>(kChunkSectors, sectors - first);
    const uint64_t pos = base + first * kSectorSize;
    // Each chunk must be read in full, so a container shorter than the sector count fails.
    if (!ReadFullyAt(in.get(), pos, buffer.data(), n * kSectorSize))
      return Fail(error, "the container is too short");
    CryptSectors(ctx, false, buffer.data(), n, facts.containerStart, facts.dataStartSector, pos);
    if (!WriteFullyAt(out.get(), first * kSectorSize, buffer.data(), n * kSectorSize))
      return Fail(error, "cannot write " + outputPath);
  }
  // The facts are copied out only on success.
  if (factsOut != nullptr) *factsOut = facts;
  return true;
}

bool ReplaceImage(const std::string& containerPath, const ExtractOptions& options,
                  const std::string& imagePath, std::string* error) {
  Fd io(open(containerPath.c_str(), O_RDWR | O_CLOEXEC));
  if (!io.ok()) return Fail(error, "cannot open " + containerPath);
  Fd image(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.ok()) return Fail(error, "cannot open " + imagePath);
  const uint64_t imageSize = FileSize(image.get());
  // An empty image passes this check and writes nothing.
  if (imageSize % kSectorSize != 0) return Fail(error, "the plain image must be whole sectors");
  OpenedContainer opened;
  // The container must open with the password first. The image is then written at the same data
  // start and with the same numbering, so the next extract returns it.
  if (!OpenContainer(io.get(), options, &opened, error)) return false;
  return WriteVolume(opened.context.get(), image.get(), imageSize / kSectorSize, io.get(),
                     opened.facts.containerStart, opened.facts.dataStartSector, error);
}

}  // namespace vesp::testing
