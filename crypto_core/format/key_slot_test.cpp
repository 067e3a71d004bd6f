// Key slots opened and made by the core, checked against slots written and read by an
// independent writer built on OpenSSL (PBKDF2-HMAC-SHA1, AES-256-ECB, Blowfish-ECB).
#include "crypto_core/format/key_slot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/random_pool.h"
#include "platform/byte_order.h"

using namespace vesp::crypto;
using vesp::platform::LoadBe32;
using vesp::platform::StoreBe16;
using vesp::platform::StoreBe32;

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is the low 8 bits of one 32-bit mt19937 draw, so one seed always gives the same bytes,
// and headers, key material and sectors come out the same on every run.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// --- the independent writer ---------------------------------------------------------

Bytes OpensslDerive(const std::string& password, const uint8_t* salt) {
  // Derives 256 bytes with PBKDF2-HMAC-SHA1 over a 20-byte salt and 1000 iterations. The first 32
  // bytes key the ECB cipher, and dk[255] and dk[254] become the slot's check bytes. EXPECT is
  // used because ASSERT cannot return from a function that returns a value.
  Bytes dk(256);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, 20,
                                   1000, 256, dk.data()),
            1);
  return dk;
}

// Blowfish of this format reads each 4-byte half little-endian; OpenSSL's is big-endian.
void SwapHalves(Bytes& data) {
  // Reverses every whole 4-byte group, so 01 02 03 04 becomes 04 03 02 01; a tail shorter than 4
  // bytes is left as is. OpensslEcb calls it before and after the cipher, so OpenSSL sees its own
  // byte order and the caller gets the format's order back.
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    std::swap(data[i], data[i + 3]);
    std::swap(data[i + 1], data[i + 2]);
  }
}

// Any code other than CIPHER_BLOWFISH selects AES-256-ECB. `data` is taken by value so the half
// swap never changes the caller's bytes.
Bytes OpensslEcb(int32_t code, const uint8_t* key, Bytes data, bool encrypt) {
  // The statics load the providers once per process. BF-ECB needs OpenSSL's legacy provider, and
  // once a provider is loaded explicitly the default one is no longer loaded on its own, so it is
  // loaded here too for AES.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  const bool blowfish = code == CIPHER_BLOWFISH;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, blowfish ? "BF-ECB" : "AES-256-ECB", nullptr);
  EXPECT_NE(cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Init is split so Blowfish's key length can be raised to 32 bytes before the key itself is
  // given at the second init; AES-256 already takes 32.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0), 1);
  if (blowfish) {
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, 32), 1);
  }
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0), 1);
  // Padding is off because every input here (288 or 512 bytes) is a whole number of blocks. With
  // no padding, Update alone yields all output and `len` must equal the input size, so no Final
  // call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (blowfish) SwapHalves(data);
  Bytes out(data.size());
  int len = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(static_cast<size_t>(len), data.size());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (blowfish) SwapHalves(out);
  return out;
}

// One slot for OracleHeader to write. `slotByte` goes to key block offset 296, and tests set it to
// other values to make a block name another slot. `dataStart` is split into low and high 32-bit
// words.
struct OracleSlot {
  std::string password;
  int slot;
  uint8_t slotByte;  // normally 9 + slot
  uint64_t dataStart;
};

// A header as the format describes it: signature, zero property area, random slots, and
// the given slot written with the given key material.
Bytes OracleHeader(int32_t version, uint16_t code, const Bytes& material,
                   const std::vector<OracleSlot>& slots, uint32_t seed) {
  // Random bytes fill every slot that is not written, so those slots hold noise. The first 2560
  // bytes (magic, code and property area) are zeroed before the magic goes at 0 and the code
  // big-endian at 4.
  Bytes header = RandomBytes(kContainerHeaderSize, seed);
  std::memset(header.data(), 0, 2560);
  // Any version other than 6, 5 or 4 gets the version-2 magic.
  const char* magic = version == 6   ? "TWL6"
                      : version == 5 ? "TWL5"
                      : version == 4 ? "TWL4"
                                     : "TWL2";
  std::memcpy(header.data(), magic, 4);
  StoreBe16(header.data() + 4, code);
  for (const OracleSlot& s : slots) {
    // Slots are numbered from 1. For index i the salt sits at 2560+20i, the check at 2660+2i
    // (dk[255] first) and the key block at 3072+512i. Slot 2, for example, uses 2580..2599,
    // 2662..2663 and 3584..4095.
    const size_t i = static_cast<size_t>(s.slot - 1);
    uint8_t* salt = header.data() + 2560 + 20 * i;
    const Bytes dk = OpensslDerive(s.password, salt);
    // The block keeps random padding after the 288 material bytes, the big-endian data start (low
    // word at 288, high word at 292) and the slot byte at 296.
    Bytes block = RandomBytes(512, seed + 7 + s.slot);
    std::memcpy(block.data(), material.data(), 288);
    StoreBe32(block.data() + 288, static_cast<uint32_t>(s.dataStart));
    StoreBe32(block.data() + 292, static_cast<uint32_t>(s.dataStart >> 32));
    block[296] = s.slotByte;
    // The key block is sealed with Blowfish only when the header code is CIPHER_BLOWFISH; codes
    // 11, 12 and 99 otherwise all seal with AES.
    const Bytes sealed =
        OpensslEcb(code == CIPHER_BLOWFISH ? CIPHER_BLOWFISH : CIPHER_AES, dk.data(), block, true);
    std::memcpy(header.data() + 3072 + 512 * i, sealed.data(), 512);
    header[2660 + 2 * i] = dk[255];
    header[2661 + 2 * i] = dk[254];
  }
  return header;
}

class KeySlotTest : public ::testing::Test {
 protected:
  // CreateKeySlot needs fresh random bytes, so the pool is started once for the whole suite and
  // stopped after its last test.
  static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
  static void TearDownTestSuite() { StopRandomPool(); }
};

// A sentinel pointer that is never dereferenced. A test that finds `ctx` still equal to it after a
// call knows the call did not write the out-parameter.
KeyContext* const kUntouched = reinterpret_cast<KeyContext*>(uintptr_t{0x1234});

struct VersionCode {
  int32_t version;
  int32_t code;
};
// The version and code pairs the slot path serves. Version 4 with code 12 is left out because it
// has no sector mode; that pair is tested with the refused cases.
const VersionCode kServed[] = {{6, 11}, {6, 12}, {6, 99}, {5, 11},
                               {5, 12}, {5, 99}, {4, 11}, {4, 99}};

}  // namespace

// Each served pair is tried with the password's slot at every position 1..5. Only that slot is
// written, so the slots before it hold random bytes.
TEST_F(KeySlotTest, OpensThePasswordsSlotAfterWrongOnesInEveryServedCombination) {
  uint32_t seed = 1;
  for (const VersionCode& vc : kServed) {
    for (int slot = 1; slot <= 5; ++slot) {
      SCOPED_TRACE(::testing::Message()
                   << "v" << vc.version << " code " << vc.code << " slot " << slot);
      // `seed` grows on every pass, so each combination gets its own material and header noise.
      const Bytes material = RandomBytes(288, ++seed);
      const Bytes header =
          OracleHeader(vc.version, static_cast<uint16_t>(vc.code), material,
                       {{"geheim", slot, static_cast<uint8_t>(9 + slot), 0}}, seed);
      // The random slots before the written one must each give 3 and leave the sentinel in place.
      // The fixed seeds make any chance check match reproducible rather than flaky.
      for (int tried = 1; tried < slot; ++tried) {
        KeyContext* ctx = kUntouched;
        int32_t version = 0;
        uint32_t dataStart[2] = {7, 7};
        EXPECT_EQ(OpenKeySlot(header.data(), tried, "geheim", vc.code, &version, &ctx, dataStart),
                  3);
        EXPECT_EQ(ctx, kUntouched);
      }
      KeyContext* ctx = nullptr;
      int32_t version = 0;
      uint32_t dataStart[2] = {7, 7};
      ASSERT_EQ(OpenKeySlot(header.data(), slot, "geheim", vc.code, &version, &ctx, dataStart), 0);
      // The owner frees the context when the scope ends, even when a later ASSERT returns early.
      KeyContextOwner owner(ctx);
      EXPECT_EQ(version, vc.version);
      EXPECT_EQ(ctx->version, vc.version);
      EXPECT_EQ(ctx->cipher, vc.code);
      EXPECT_EQ(dataStart[0], 0u);
      EXPECT_EQ(dataStart[1], 0u);
      EXPECT_EQ(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
      // The tweak key is the first 32 bytes of the key material.
      EXPECT_EQ(Bytes(ctx->tweakKey, ctx->tweakKey + 32),
                Bytes(material.begin(), material.begin() + 32));
      EXPECT_EQ(Bytes(ctx->salt, ctx->salt + 20), Bytes(header.begin() + 2560 + 20 * (slot - 1),
                                                        header.begin() + 2580 + 20 * (slot - 1)));
      // The context encrypts sectors: whatever the mode, a sector changes and comes back.
      Bytes sector = RandomBytes(512, seed), plain = sector;
      // One 512-byte sector at sector number 1 must change on encryption and come back unchanged
      // on decryption.
      ASSERT_EQ(EncryptSectors(ctx, sector.data(), 1, 1), 0);
      EXPECT_NE(sector, plain);
      ASSERT_EQ(DecryptSectors(ctx, sector.data(), 1, 1), 0);
      EXPECT_EQ(sector, plain);
    }
  }
}

TEST_F(KeySlotTest, DataKeyOfTheOpenedSlotIsTheOneInTheKeyMaterial) {
  // With XTS the sector cipher can be checked against OpenSSL directly.
  const Bytes material = RandomBytes(288, 77);
  // Version 6 with code 12 uses XTS, per the note above.
  const Bytes header = OracleHeader(6, 12, material, {{"pw", 1, 10, 0}}, 77);
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  ASSERT_EQ(OpenKeySlot(header.data(), 1, "pw", 12, &version, &ctx, dataStart), 0);
  KeyContextOwner owner(ctx);
  Bytes sector = RandomBytes(512, 78), plain = sector;
  ASSERT_EQ(EncryptSectors(ctx, sector.data(), 5, 1), 0);

  uint8_t key[64];
  // OpenSSL's AES-256-XTS takes one 64-byte key: the data key (material bytes 32..63) first, then
  // the tweak key (bytes 0..31).
  std::memcpy(key, material.data() + 32, 32);  // Key1 = data key
  std::memcpy(key + 32, material.data(), 32);  // Key2 = tweak key
  // The IV is the sector number in 16 little-endian bytes: {5} sets byte 0 to 5 and zeroes the
  // rest, matching sector 5 passed to EncryptSectors.
  uint8_t iv[16] = {5};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_xts(), nullptr, key, iv), 1);
  Bytes expected(512);
  int len = 0;
  ASSERT_EQ(EVP_EncryptUpdate(c, expected.data(), &len, plain.data(), 512), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(sector, expected);
}

// The wrong passwords differ by case, by one missing byte, by a trailing space, and by being
// empty. All 25 calls must give 3 and leave `ctx`, `version` and `dataStart` as they were.
TEST_F(KeySlotTest, WrongPasswordGivesThreeOnEverySlotWithoutTouchingTheContext) {
  const Bytes header = OracleHeader(6, 11, RandomBytes(288, 3), {{"right", 1, 10, 0}}, 3);
  for (const char* wrong : {"wrong", "Right", "righ", "right ", ""}) {
    for (int slot = 1; slot <= 5; ++slot) {
      KeyContext* ctx = kUntouched;
      int32_t version = 1234;
      uint32_t dataStart[2] = {7, 7};
      EXPECT_EQ(OpenKeySlot(header.data(), slot, wrong, 11, &version, &ctx, dataStart), 3) << wrong;
      EXPECT_EQ(ctx, kUntouched);
      EXPECT_EQ(version, 1234);
      EXPECT_EQ(dataStart[0], 7u);
    }
  }
}

// Slot 1 takes the empty password and slot 2 takes 100 'x' bytes.
TEST_F(KeySlotTest, EmptyPasswordAndHundredBytePasswordsAreUsedAsGiven) {
  const std::string hundred(100, 'x');
  const Bytes header =
      OracleHeader(6, 99, RandomBytes(288, 4), {{"", 1, 10, 0}, {hundred, 2, 11, 0}}, 4);
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  EXPECT_EQ(OpenKeySlot(header.data(), 1, "", 99, &version, &ctx, dataStart), 0);
  FreeKeyContext(ctx);
  EXPECT_EQ(OpenKeySlot(header.data(), 2, hundred.c_str(), 99, &version, &ctx, dataStart), 0);
  FreeKeyContext(ctx);
  // Bytes beyond the hundredth are never looked at.
  const std::string longer = hundred + "yz";
  // A 102-byte password opens slot 2 because only its first 100 bytes are used. A 99-byte password
  // is a different password and gives 3.
  EXPECT_EQ(OpenKeySlot(header.data(), 2, longer.c_str(), 99, &version, &ctx, dataStart), 0);
  FreeKeyContext(ctx);
  EXPECT_EQ(
      OpenKeySlot(header.data(), 2, hundred.substr(0, 99).c_str(), 99, &version, &ctx, dataStart),
      3);
}

// Checks the bytes-and-length form. A length of 100, 101 or 150 opens slot 2, since only the first
// 100 bytes count, and 99 gives 3. A length of 0 opens the empty-password slot, whether the
// pointer is null or not.
TEST_F(KeySlotTest, BytesAndLengthAreCutAtTheLongestPasswordAsTheTextFormIs) {
  const std::string hundred(100, 'x');
  const Bytes header =
      OracleHeader(6, 99, RandomBytes(288, 4), {{"", 1, 10, 0}, {hundred, 2, 11, 0}}, 4);
  // The buffer is all 'x' with no zero byte, so only the length bounds the password.
  const Bytes unterminated(150, 'x');  // no zero anywhere: only the length says where it ends
  struct Case {
    int slot;
    const uint8_t* bytes;
    size_t length;
    int result;
  };
  const Case
      cases[] =
          {
              {2, unterminated.data(), 100, 0},
              {2, unterminated.data(), 101, 0},  // one past the longest: its first 100 bytes count
              {2, unterminated.data(), 150, 0},
              {2, unterminated.data(), 99, 3},
              {1, nullptr, 0, 0},
              {1, unterminated.data(), 0, 0},
          };
  for (const Case& c : cases) {
    // `ctx` is reset to null on every case, so the free after a failed open is handed null.
    KeyContext* ctx = nullptr;
    int32_t version = 0;
    uint32_t dataStart[2];
    EXPECT_EQ(OpenKeySlot(header.data(), c.slot, c.bytes, c.length, 99, &version, &ctx, dataStart),
              c.result)
        << c.slot << "/" << c.length;
    FreeKeyContext(ctx);
  }
}

// Password bytes are used as given, with no change of text encoding.
TEST_F(KeySlotTest, NonAsciiPasswordBytesAreUsedUnchanged) {
  const std::string cp1252 =
      "Gr\xF6\xDF"
      "e";  // "Größe" in Windows-1252
  const Bytes header = OracleHeader(5, 11, RandomBytes(288, 5), {{cp1252, 1, 10, 0}}, 5);
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  EXPECT_EQ(OpenKeySlot(header.data(), 1, cp1252.c_str(), 11, &version, &ctx, dataStart), 0);
  FreeKeyContext(ctx);
  // The same word in a different byte encoding is a different password and gives 3.
  EXPECT_EQ(OpenKeySlot(header.data(), 1,
                        "Gr\xC3\xB6\xC3\x9F"
                        "e",
                        11, &version, &ctx, dataStart),
            3);
}

// 3001 is kSlotByteMismatch. Slot 1 written with byte 12 instead of 10 still yields a context
// keyed with the material. In slot 3, whose own byte would be 12, the values 0, 9, 15 and 0xFF all
// give 3001 too.
TEST_F(KeySlotTest, SlotByteNamingAnotherSlotGives3001AndAKeyedContext) {
  const Bytes material = RandomBytes(288, 6);
  const Bytes header = OracleHeader(6, 11, material, {{"pw", 1, 12, 0}}, 6);
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  ASSERT_EQ(OpenKeySlot(header.data(), 1, "pw", 11, &version, &ctx, dataStart), 3001);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
  FreeKeyContext(ctx);
  for (uint8_t bad : {uint8_t{0}, uint8_t{9}, uint8_t{15}, uint8_t{0xFF}}) {
    const Bytes h = OracleHeader(6, 11, material, {{"pw", 3, bad, 0}}, 6);
    ctx = nullptr;
    EXPECT_EQ(OpenKeySlot(h.data(), 3, "pw", 11, &version, &ctx, dataStart), 3001) << int(bad);
    FreeKeyContext(ctx);
  }
}

TEST_F(KeySlotTest, SearchFindsTheFirstSlotThePasswordOpensAndSkipsChanceMatches) {
  const Bytes material = RandomBytes(288, 9);
  struct Case {
    const char* what;
    std::vector<OracleSlot> slots;
    int result;
    int slot;
  };
  // The chance-match cases write a slot whose check passes but whose slot byte names another slot.
  // In "a chance match before the real slot", slot 1 names slot 3 and is skipped, then slot 3
  // opens. In "only a chance match", slot 2 names slot 5, which holds noise, so the search ends
  // with 3.
  const Case cases[] = {
      {"slot 1", {{"pw", 1, 10, 0}}, kSlotOk, 1},
      {"slot 5 only", {{"pw", 5, 14, 0x0000000300000010ull}}, kSlotOk, 5},
      {"two slots: the first wins", {{"pw", 2, 11, 0}, {"pw", 4, 13, 0}}, kSlotOk, 2},
      {"a chance match before the real slot", {{"pw", 1, 12, 0}, {"pw", 3, 12, 0}}, kSlotOk, 3},
      {"only a chance match", {{"pw", 2, 14, 0}}, kSlotWrongPassword, 0},
      {"another password's slots",
       {{"other", 1, 10, 0}, {"other", 3, 12, 0}},
       kSlotWrongPassword,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes header = OracleHeader(6, 12, material, c.slots, 9);
    KeyContext* ctx = kUntouched;
    int slot = 0;
    int32_t version = 0;
    uint32_t dataStart[2] = {7, 7};
    ASSERT_EQ(FindOpeningKeySlot(header.data(), "pw", 12, &slot, &version, &ctx, dataStart),
              c.result);
    if (c.result != kSlotOk) {
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    KeyContextOwner owner(ctx);
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(version, 6);
    EXPECT_EQ(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
    // The expected start comes from the listed slot that opened. In "two slots: the first wins"
    // the last entry is slot 4, not 2, so the first entry is used.
    const uint64_t expected =
        c.slots.back().slot == c.slot ? c.slots.back().dataStart : c.slots.front().dataStart;
    // Rebuilds the 64-bit start as high << 32 | low. The slot-5 case stores 0x0000000300000010,
    // which reads back as {0x10, 3}.
    EXPECT_EQ((uint64_t{dataStart[1]} << 32) | dataStart[0], expected);
  }
  // A result other than a wrong password stops the search: slot 1 matches on an
  // unserved version, and slot 2's real key is never reached.
  Bytes header = OracleHeader(6, 12, material, {{"pw", 1, 10, 0}, {"pw", 2, 11, 0}}, 9);
  // With an unknown version the password still matches at slot 1 and gives kSlotUnsupported. That
  // ends the search before slot 2, `ctx` becomes none and `slot` stays 0.
  std::memcpy(header.data(), "TWL9", 4);
  KeyContext* ctx = kUntouched;
  int slot = 0;
  int32_t version = 0;
  uint32_t dataStart[2];
  EXPECT_EQ(FindOpeningKeySlot(header.data(), "pw", 12, &slot, &version, &ctx, dataStart),
            kSlotUnsupported);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(slot, 0);
}

TEST_F(KeySlotTest, DataStartIsReadAsLowThenHighWord) {
  const Bytes header =
      OracleHeader(6, 12, RandomBytes(288, 8), {{"pw", 2, 11, 0x0000000512345678ull}}, 8);
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  ASSERT_EQ(OpenKeySlot(header.data(), 2, "pw", 12, &version, &ctx, dataStart), 0);
  FreeKeyContext(ctx);
  EXPECT_EQ(dataStart[0], 0x12345678u);
  EXPECT_EQ(dataStart[1], 5u);
}

TEST_F(KeySlotTest, UnservedVersionsAndCodesGiveFourOnlyAfterThePasswordMatched) {
  struct Case {
    int32_t version;
    uint16_t diskCode;
    int32_t passedCode;
  };
  // Every header is sealed with disk code 11, but the passed code decides the result. The check
  // depends only on password and salt, so the right password gives 4 and a wrong one gives 3
  // whatever the code.
  const Case cases[] = {
      {2, 11, 11}, {6, 11, 0}, {6, 11, 33}, {6, 11, -99}, {6, 11, 110}, {4, 11, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " code " << c.passedCode);
    const Bytes header =
        OracleHeader(c.version, c.diskCode, RandomBytes(288, 9), {{"pw", 1, 10, 0}}, 9);
    KeyContext* ctx = nullptr;
    int32_t version = 0;
    uint32_t dataStart[2];
    EXPECT_EQ(OpenKeySlot(header.data(), 1, "pw", c.passedCode, &version, &ctx, dataStart), 4);
    EXPECT_NE(ctx, nullptr);  // allocated, and the caller's to free
    FreeKeyContext(ctx);
    ctx = kUntouched;
    EXPECT_EQ(OpenKeySlot(header.data(), 1, "other", c.passedCode, &version, &ctx, dataStart), 3);
    EXPECT_EQ(ctx, kUntouched);
  }
  Bytes unknown = OracleHeader(6, 11, RandomBytes(288, 10), {{"pw", 1, 10, 0}}, 10);
  // Changing the magic's last byte to '9' gives an unknown version, reported as -1.
  unknown[3] = '9';
  KeyContext* ctx = nullptr;
  int32_t version = 0;
  uint32_t dataStart[2];
  EXPECT_EQ(OpenKeySlot(unknown.data(), 1, "pw", 11, &version, &ctx, dataStart), 4);
  EXPECT_EQ(version, -1);
  FreeKeyContext(ctx);
}

TEST_F(KeySlotTest, SlotNumbersOutsideOneToFiveAreRefused) {
  const Bytes header = OracleHeader(6, 11, RandomBytes(288, 11), {{"pw", 1, 10, 0}}, 11);
  // Slots outside 1..5 give 4 before anything is written to `ctx`.
  for (int slot : {0, 6, -1}) {
    KeyContext* ctx = kUntouched;
    int32_t version = 0;
    uint32_t dataStart[2];
    EXPECT_EQ(OpenKeySlot(header.data(), slot, "pw", 11, &version, &ctx, dataStart), 4);
    EXPECT_EQ(ctx, kUntouched);
  }
}

// Every code is created in slot 1 and slot 2 and read back with OpenSSL. The reader checks the
// check value, the material, the big-endian start words, and the slot byte, which is 9 + slot (11
// for slot 2).
TEST_F(KeySlotTest, CreatedSlotReadsBackWithTheIndependentReader) {
  for (int32_t code : {11, 12, 99}) {
    for (int slot : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "code " << code << " slot " << slot);
      uint8_t block[512], salt[20];
      uint16_t check = 0;
      KeyContext* ctx = nullptr;
      ASSERT_EQ(CreateKeySlot(code, "neu", slot, 0x01020304, 0x0A0B0C0D, block, salt, &check, &ctx),
                0);
      KeyContextOwner owner(ctx);
      EXPECT_EQ(ctx->cipher, code);
      EXPECT_EQ(ctx->version, -99);  // the caller sets it
      const Bytes dk = OpensslDerive("neu", salt);
      EXPECT_EQ(check, dk[255] * 256 + dk[254]);
      const Bytes plain = OpensslEcb(code, dk.data(), Bytes(block, block + 512), false);
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 288),
                Bytes(ctx->keyMaterial, ctx->keyMaterial + 288));
      EXPECT_EQ(LoadBe32(plain.data() + 288), 0x01020304u);
      EXPECT_EQ(LoadBe32(plain.data() + 292), 0x0A0B0C0Du);
      EXPECT_EQ(plain[296], 9 + slot);

      // Put into a header and opened again: the same keys.
      Bytes header = OracleHeader(6, static_cast<uint16_t>(code), RandomBytes(288, 1), {}, 12);
      std::memcpy(header.data() + 2560 + 20 * (slot - 1), salt, 20);
      // The high byte of the check goes first at 2660+2i, matching dk[255] in the oracle.
      header[2660 + 2 * (slot - 1)] = static_cast<uint8_t>(check >> 8);
      header[2661 + 2 * (slot - 1)] = static_cast<uint8_t>(check);
      std::memcpy(header.data() + 3072 + 512 * (slot - 1), block, 512);
      KeyContext* opened = nullptr;
      int32_t version = 0;
      uint32_t dataStart[2];
      ASSERT_EQ(OpenKeySlot(header.data(), slot, "neu", code, &version, &opened, dataStart), 0);
      KeyContextOwner openedOwner(opened);
      // The created context leaves its version for the caller, so it is set to the header's
      // version before both contexts encrypt the same two sectors starting at 9.
      ctx->version = 6;
      Bytes a = RandomBytes(1024, 13), b = a;
      ASSERT_EQ(EncryptSectors(ctx, a.data(), 9, 2), 0);
      ASSERT_EQ(EncryptSectors(opened, b.data(), 9, 2), 0);
      EXPECT_EQ(a, b);
    }
  }
}

TEST_F(KeySlotTest, CreateRefusesCodesThatWouldLeaveTheKeyBlockInTheClear) {
  // Each refused code gives 4 and sets `ctx` to none, unlike a refused slot number on opening,
  // which leaves `ctx` alone.
  for (int32_t code : {0, 33, 110, -99, 13}) {
    uint8_t block[512], salt[20];
    uint16_t check = 0;
    KeyContext* ctx = kUntouched;
    EXPECT_EQ(CreateKeySlot(code, "pw", 1, 0, 0, block, salt, &check, &ctx), 4) << code;
    EXPECT_EQ(ctx, nullptr);
  }
}

// The same password and slot created twice still give different salts and different material,
// since each call takes fresh random bytes.
TEST_F(KeySlotTest, TwoCreatedSlotsShareNothing) {
  uint8_t block1[512], block2[512], salt1[20], salt2[20];
  uint16_t check1, check2;
  KeyContext *a = nullptr, *b = nullptr;
  ASSERT_EQ(CreateKeySlot(11, "pw", 1, 0, 0, block1, salt1, &check1, &a), 0);
  ASSERT_EQ(CreateKeySlot(11, "pw", 1, 0, 0, block2, salt2, &check2, &b), 0);
  EXPECT_NE(std::memcmp(salt1, salt2, 20), 0);
  EXPECT_NE(std::memcmp(a->keyMaterial, b->keyMaterial, 288), 0);
  FreeKeyContext(a);
  FreeKeyContext(b);
}

TEST_F(KeySlotTest, HiddenSlotOpensItsOwnVolumeAndLeavesSlotOneAlone) {
  for (int32_t code : {11, 12, 99}) {
    SCOPED_TRACE(code);
    const Bytes material = RandomBytes(288, 20);
    Bytes header =
        OracleHeader(6, static_cast<uint16_t>(code), material, {{"outer", 1, 10, 0}}, 20);
    const Bytes before = header;
    KeyContext* hidden = nullptr;
    // The hidden volume's start is low 0x9000, high 1, so the slot must read back as {0x9000, 1}.
    ASSERT_EQ(CreateHiddenKeySlot(header.data(), 6, "inner", code, 0x9000, 1, &hidden), 0);
    KeyContextOwner hiddenOwner(hidden);
    EXPECT_EQ(hidden->version, 6);
    // Only slot 2's salt, check and key block changed.
    for (size_t i = 0; i < header.size(); ++i) {
      // These are slot 2's bytes: salt 2580..2599, check 2662..2663, key block 3584..4095.
      const bool slot2 =
          (i >= 2580 && i < 2600) || i == 2662 || i == 2663 || (i >= 3584 && i < 4096);
      if (!slot2) {
        ASSERT_EQ(header[i], before[i]) << i;
      }
    }
    KeyContext* ctx = nullptr;
    int32_t version = 0;
    uint32_t dataStart[2];
    ASSERT_EQ(OpenKeySlot(header.data(), 2, "inner", code, &version, &ctx, dataStart), 0);
    EXPECT_EQ(dataStart[0], 0x9000u);
    EXPECT_EQ(dataStart[1], 1u);
    EXPECT_EQ(std::memcmp(ctx->keyMaterial, hidden->keyMaterial, 288), 0);
    EXPECT_NE(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
    FreeKeyContext(ctx);
    ASSERT_EQ(OpenKeySlot(header.data(), 1, "outer", code, &version, &ctx, dataStart), 0);
    EXPECT_EQ(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
    FreeKeyContext(ctx);
    ctx = kUntouched;
    // The inner password must not open slot 1, which keeps the outer volume's key.
    EXPECT_EQ(OpenKeySlot(header.data(), 1, "inner", code, &version, &ctx, dataStart), 3);
  }
}

// --- version 2 ---------------------------------------------------------------------

namespace {

// Lays out a version-2 record: the magic, the record offset r big-endian at 6, then at r the
// record code (+10), the cipher code (+12), the salt (+16, 20 bytes), 288 sealed material bytes
// (+36) and the check (+324). Codes other than 99 are sealed as code 11.
Bytes OracleV2(const std::string& password, uint16_t r, uint16_t recordCode, uint16_t code,
               const Bytes& material, size_t length = 512) {
  Bytes rec = RandomBytes(length, 30);
  std::memcpy(rec.data(), "TWL2", 4);
  StoreBe16(rec.data() + 6, r);
  // The record ends at r+326, so it is written only when it fits. For r=186 and 512 bytes it fits
  // exactly; otherwise only the magic and offset are set.
  if (r + 326u <= length) {
    StoreBe16(rec.data() + r + 10, recordCode);
    StoreBe16(rec.data() + r + 12, code);
    const Bytes dk = OpensslDerive(password, rec.data() + r + 16);
    const Bytes sealed = OpensslEcb(code == 99 ? 99 : 11, dk.data(), material, true);
    std::memcpy(rec.data() + r + 36, sealed.data(), 288);
    rec[r + 324] = dk[255];
    rec[r + 325] = dk[254];
  }
  return rec;
}

}  // namespace

TEST_F(KeySlotTest, VersionTwoRecordOpensWithItsPassword) {
  for (uint16_t code : {11, 99}) {
    for (uint16_t recordCode : {154, 316}) {
      // Offset 186 is the last one whose record still fits in 512 bytes.
      for (uint16_t r : {16, 100, 186}) {
        const Bytes material = RandomBytes(288, 31 + r);
        const Bytes rec = OracleV2("alt", r, recordCode, code, material);
        KeyContext* ctx = nullptr;
        int32_t version = 0;
        ASSERT_EQ(OpenV2Header(rec.data(), rec.size(), "alt", &version, &ctx), 0);
        EXPECT_EQ(version, 2);
        EXPECT_EQ(ctx->version, 2);
        EXPECT_EQ(ctx->cipher, code);
        EXPECT_EQ(Bytes(ctx->keyMaterial, ctx->keyMaterial + 288), material);
        EXPECT_EQ(std::memcmp(ctx->salt, rec.data() + r + 16, 20), 0);
        const std::vector<uint8_t> zero(sizeof ctx->lrwTable, 0);
        EXPECT_EQ(std::memcmp(ctx->lrwTable, zero.data(), zero.size()), 0);  // no LRW in version 2
        FreeKeyContext(ctx);

        ctx = kUntouched;
        // A wrong password gives 3 and sets `ctx` to none, where OpenKeySlot would leave it
        // untouched.
        EXPECT_EQ(OpenV2Header(rec.data(), rec.size(), "neu", &version, &ctx), 3);
        EXPECT_EQ(ctx, nullptr);
      }
    }
  }
}

TEST_F(KeySlotTest, VersionTwoRecordMustLieInsideTheBuffer) {
  const Bytes material = RandomBytes(288, 40);
  struct Case {
    uint16_t r;
    size_t length;
    int result;
  };
  // 186+326=512 fits and 187 is one past. With offset 16 the record needs 342 bytes, so 341 is one
  // short. A 7-byte buffer cannot even hold the offset field at 6..7.
  const Case cases[] = {{186, 512, 0}, {187, 512, 4}, {0xFFFF, 512, 4},
                        {16, 342, 0},  {16, 341, 4},  {0, 7, 4}};
  for (const Case& c : cases) {
    // The buffer holds at least 8 bytes so the oracle can write the offset, but only `c.length` is
    // passed.
    Bytes rec = OracleV2("pw", c.r, 154, 11, material, std::max<size_t>(c.length, 8));
    KeyContext* ctx = kUntouched;
    int32_t version = 0;
    EXPECT_EQ(OpenV2Header(rec.data(), c.length, "pw", &version, &ctx), c.result)
        << c.r << "/" << c.length;
    if (c.result != 0) {
      EXPECT_EQ(ctx, nullptr);
    }
    FreeKeyContext(c.result == 0 ? ctx : nullptr);
  }
}

TEST_F(KeySlotTest, VersionTwoRefusesOtherRecordCodesCiphersAndMagics) {
  const Bytes material = RandomBytes(288, 41);
  struct Case {
    uint16_t recordCode;
    uint16_t code;
    char versionDigit;
  };
  // Record codes other than 154 and 316, cipher codes 12 and 0, and magics ending in '6' or '7'
  // all give 4 with `ctx` none.
  const Case cases[] = {{155, 11, '2'}, {0, 11, '2'},   {154, 12, '2'},
                        {154, 0, '2'},  {154, 11, '6'}, {154, 11, '7'}};
  for (const Case& c : cases) {
    Bytes rec = OracleV2("pw", 16, c.recordCode, c.code, material);
    rec[3] = static_cast<uint8_t>(c.versionDigit);
    KeyContext* ctx = kUntouched;
    int32_t version = 0;
    EXPECT_EQ(OpenV2Header(rec.data(), rec.size(), "pw", &version, &ctx), 4)
        << c.recordCode << " " << c.code << " " << c.versionDigit;
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST_F(KeySlotTest, VersionTwoContainerTriedAsSlotsIsRefused) {
  // A reader without the version-2 operation tries the five slots: 3 each, or 4 where
  // the bytes at a slot's check position match by chance.
  Bytes rec = OracleV2("pw", 16, 154, 11, RandomBytes(288, 42), kContainerHeaderSize);
  for (int slot = 1; slot <= 5; ++slot) {
    KeyContext* ctx = nullptr;
    int32_t version = 0;
    uint32_t dataStart[2];
    const int result = OpenKeySlot(rec.data(), slot, "pw", -99, &version, &ctx, dataStart);
    EXPECT_TRUE(result == 3 || result == 4) << result;
    // Only a result of 4 leaves a context for the caller to free.
    FreeKeyContext(result == 4 ? ctx : nullptr);
  }
}
