/*
 * Tests the Blowfish routines in two forms. The first is the format's block functions, which take
 * a 32-byte key and read each 4-byte half of a block as little-endian. The second is the ...Be
 * functions, which take keys of any length and use big-endian halves. The little-endian form is
 * checked against standard references by byte-reversing each half of the input with SwapHalves,
 * running the format's cipher and reversing the result again. The references are fixed zero-key
 * vectors, a python3-cryptography script run through RunPython, and OpenSSL's legacy provider
 * loaded into a private library context. The OpenSSL tests skip when that provider or its BF-ECB
 * cipher cannot be had.
 */
#include "crypto_core/cipher/blowfish.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <sstream>

#include "crypto_core/cipher/cipher_test_support.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// The format's halves are little-endian; the published cipher's are big-endian. Reversing
// the bytes of each 4-byte half maps one onto the other.
Bytes SwapHalves(Bytes b) {
  // Only whole 4-byte groups are reversed, and trailing bytes of a length that is not a multiple
  // of 4 stay in place. For example, bytes 00 01 02 03 04 05 06 07 become 03 02 01 00 07 06 05 04.
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  return b;
}

// Runs the format's Blowfish over data in ECB form, one 8-byte block per step. The data's length
// should be a multiple of 8, since each step enciphers the 8 bytes it starts at.
Bytes Encrypt(const Bytes& key, Bytes data) {
  BlowfishSchedule s;
  BlowfishSetKey(&s, key.data());
  for (size_t i = 0; i < data.size(); i += 8) BlowfishEncryptBlock(data.data() + i, &s);
  return data;
}

TEST(Blowfish, ZeroKeyOnTheZeroBlockGivesTheLittleEndianHalvesOfTheStandardResult) {
  EXPECT_EQ(ToHex(Encrypt(Bytes(32, 0), Bytes(8, 0))), "4597f94e78dd9861");
}

TEST(Blowfish, DecryptInvertsEncrypt) {
  // A fixed seed keeps the random key and the 64 bytes (eight blocks) the same on every run.
  std::mt19937_64 rng(1);
  const Bytes key = testing::RandomBytes(rng, 32);
  const Bytes plain = testing::RandomBytes(rng, 64);
  Bytes data = Encrypt(key, plain);
  BlowfishSchedule s;
  BlowfishSetKey(&s, key.data());
  // Decrypting block by block, with a fresh schedule from the same key, must restore every byte.
  for (size_t i = 0; i < data.size(); i += 8) BlowfishDecryptBlock(data.data() + i, &s);
  EXPECT_EQ(data, plain);
}

// All 32 key bytes count: the P-array takes them in a cycle.
TEST(Blowfish, EveryKeyByteChangesTheResult) {
  const Bytes base(32, 0x11);
  const Bytes reference = Encrypt(base, Bytes(8, 0));
  // Flips the lowest bit of one key byte at a time, for each of the 32 positions; each flip must
  // change the encryption of the zero block.
  for (size_t i = 0; i < 32; ++i) {
    Bytes key = base;
    key[i] ^= 1;
    EXPECT_NE(Encrypt(key, Bytes(8, 0)), reference) << "key byte " << i;
  }
}

// python3-cryptography's Blowfish (standard halves) with 32-byte keys.
TEST(Blowfish, AgreesWithPythonCryptography) {
  std::mt19937_64 rng(33);
  std::ostringstream script;
  script << "import warnings\nwarnings.filterwarnings('ignore')\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "cases = [\n";
  // The cases are both written into the script as hex pairs and kept here, so the Nth output line
  // can be matched with the Nth case.
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (int i = 0; i < 8; ++i) {
    cases.emplace_back(testing::RandomBytes(rng, 32), testing::RandomBytes(rng, 64));
    script << "  ('" << ToHex(cases.back().first) << "', '" << ToHex(cases.back().second)
           << "'),\n";
  }
  script << "]\nfor k, p in cases:\n"
            "    e = Cipher(algorithms.Blowfish(bytes.fromhex(k)), modes.ECB()).encryptor()\n"
            "    print(e.update(bytes.fromhex(p)).hex())\n";
  const std::string out = testing::RunPython(script.str());
  // An empty output means the interpreter or the library could not run, and the test then fails
  // rather than skips.
  ASSERT_FALSE(out.empty()) << "python3 with python3-cryptography did not run";
  std::istringstream lines(out);
  for (const auto& [key, plain] : cases) {
    std::string line;
    // Each case must have produced one line, in the order of the list.
    ASSERT_TRUE(std::getline(lines, line));
    // The reference uses standard big-endian halves, so the plaintext is half-swapped before the
    // format's cipher and the result is swapped back. Each 64-byte case is eight ECB blocks.
    EXPECT_EQ(ToHex(SwapHalves(Encrypt(key, SwapHalves(plain)))), line);
  }
}

// OpenSSL's legacy provider with the key length set to 32 (the command line tool would cut
// the key to 16 bytes).
TEST(Blowfish, AgreesWithOpenSslLegacyProviderAt32ByteKeys) {
  // A library context of its own, so that the providers loaded here do not change what the
  // other tests of this process get from the default context.
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(library, "default");
  // The cipher is fetched from the private context, so it can only come from the providers loaded
  // into it here.
  EVP_CIPHER* bf = EVP_CIPHER_fetch(library, "BF-ECB", nullptr);
  // Only the legacy provider and the cipher are required. The default provider is unloaded later
  // only if it loaded.
  if (legacy == nullptr || bf == nullptr) {
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(library);
    GTEST_SKIP() << "OpenSSL legacy provider not available";
  }
  std::mt19937_64 rng(44);
  for (int round = 0; round < 8; ++round) {
    const Bytes key = testing::RandomBytes(rng, 32);
    const Bytes plain = testing::RandomBytes(rng, 128);
    // Leaves eight bytes of room beyond the input, because EVP_EncryptUpdate may write up to a
    // block more than it is given. With padding off, the 128 input bytes give exactly 128 output
    // bytes.
    Bytes out(plain.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr), 1);
    // The key length is set between choosing the cipher and passing the key, so that all 32 key
    // bytes are taken.
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, 32), 1);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
    // With padding off and a whole number of blocks as input, Final adds nothing and m stays 0.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    EXPECT_EQ(ToHex(SwapHalves(Encrypt(key, SwapHalves(plain)))), ToHex(out));
  }
  EVP_CIPHER_free(bf);
  OSSL_PROVIDER_unload(legacy);
  if (base != nullptr) OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(library);
}

// The published cipher (big-endian halves) with keys of other lengths, as the key files use
// it with 20 bytes, against OpenSSL's legacy provider.
TEST(Blowfish, BigEndianHalvesWithKeysOfAnyLengthAgreeWithOpenSsl) {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(library, "default");
  EVP_CIPHER* bf = EVP_CIPHER_fetch(library, "BF-ECB", nullptr);
  if (legacy == nullptr || bf == nullptr) {
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(library);
    GTEST_SKIP() << "OpenSSL legacy provider not available";
  }
  std::mt19937_64 rng(56);
  // Lengths run from 1 to 56 bytes, the longest key Blowfish takes. They include lengths that are
  // not multiples of 4 and lengths longer than 32.
  for (const int length : {1, 4, 5, 7, 16, 20, 33, 55, 56}) {
    const Bytes key = testing::RandomBytes(rng, static_cast<size_t>(length));
    const Bytes plain = testing::RandomBytes(rng, 64);
    Bytes out(plain.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, length), 1);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    BlowfishSchedule s;
    // BlowfishSetKeyBytes takes the key's own length, where Encrypt above always hands
    // BlowfishSetKey a 32-byte key.
    BlowfishSetKeyBytes(&s, key.data(), key.size());
    Bytes ours = plain;
    // No half-swapping is needed here, because the Be functions already use OpenSSL's byte order.
    for (size_t i = 0; i < ours.size(); i += 8) BlowfishEncryptBlockBe(ours.data() + i, &s);
    EXPECT_EQ(ToHex(ours), ToHex(out)) << "key length " << length;
    // Decrypting with the same schedule must give the plaintext back.
    for (size_t i = 0; i < ours.size(); i += 8) BlowfishDecryptBlockBe(ours.data() + i, &s);
    EXPECT_EQ(ours, plain) << "key length " << length;
  }
  EVP_CIPHER_free(bf);
  OSSL_PROVIDER_unload(legacy);
  if (base != nullptr) OSSL_PROVIDER_unload(base);
  OSSL_LIB_CTX_free(library);
}

// Uses an 8-byte all-zero key through BlowfishSetKeyBytes and the big-endian block function.
TEST(Blowfish, PublishedZeroKeyVectorWithBigEndianHalves) {
  BlowfishSchedule s;
  const Bytes key(8, 0);
  BlowfishSetKeyBytes(&s, key.data(), key.size());
  Bytes block(8, 0);
  BlowfishEncryptBlockBe(block.data(), &s);
  EXPECT_EQ(ToHex(block), "4ef997456198dd78");
}

}  // namespace
}  // namespace vesp::crypto
