#include "crypto_core/cipher/xts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <set>
#include <sstream>

#include "crypto_core/cipher/aes_ni.h"
#include "crypto_core/cipher/cipher_test_support.h"
#include "crypto_core/cipher/sector_modes.h"

namespace vesp::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// OpenSSL's XTS over one data unit: key = Key1 || Key2, IV = unit number, 16 bytes LE.
Bytes OpenSslXts(const Bytes& dataKey, const Bytes& tweakKey, uint64_t unit, const Bytes& in,
                 bool encrypt) {
  Bytes key = dataKey;
  key.insert(key.end(), tweakKey.begin(), tweakKey.end());
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Xts, AgreesWithOpenSslOverManySectorsAndRandomKeys) {
  std::mt19937_64 rng(1619);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (int round = 0; round < 12; ++round) {
      const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
      KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
      const uint64_t first = round < 4 ? round : rng() >> (round * 5);
      const uint64_t count = 1 + rng() % 40;
      const Bytes plain = testing::RandomBytes(rng, 512 * count);
      Bytes data = plain;
      ASSERT_EQ(EncryptSectors(c.get(), data.data(), first, count), kSectorsDone);
      for (uint64_t s = 0; s < count; ++s) {
        const Bytes p(plain.begin() + 512 * s, plain.begin() + 512 * (s + 1));
        ASSERT_EQ(ToHex(data.data() + 512 * s, 512),
                  ToHex(OpenSslXts(dataKey, tweakKey, first + s, p, true)))
            << "round " << round << " sector " << first + s;
      }
      ASSERT_EQ(DecryptSectors(c.get(), data.data(), first, count), kSectorsDone);
      ASSERT_EQ(data, plain);
    }
  }
}

// A data unit shorter than a sector: every count of blocks the table path groups
// differently (one, two or three side by side) agrees with OpenSSL.
TEST(Xts, ShortDataUnitsAgreeWithOpenSsl) {
  std::mt19937_64 rng(32);
  testing::AesNiScope scope(false);
  for (const uint32_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 31u}) {
    const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
    KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
    const Bytes plain = testing::RandomBytes(rng, 16 * blocks);
    Bytes data = plain;
    ASSERT_EQ(XtsEncrypt(c.get(), data.data(), 77, 16 * blocks), 0);
    EXPECT_EQ(ToHex(data.data(), data.size()),
              ToHex(OpenSslXts(dataKey, tweakKey, 77, plain, true)))
        << blocks << " blocks";
    ASSERT_EQ(XtsDecrypt(c.get(), data.data(), 77, 16 * blocks), 0);
    EXPECT_EQ(data, plain) << blocks << " blocks";
  }
}

// The 256-bit kernel is taken exactly where the kernel's own reading of the processor (the
// flags of /proc/cpuinfo, which also drops what the system does not save) lists AVX2, VAES
// and VPCLMULQDQ beside AES.
TEST(Xts, TheWideKernelIsOfferedExactlyWhereTheProcessorListsItsInstructions) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const bool listed = flags.count("aes") && flags.count("pclmulqdq") && flags.count("avx2") &&
                      flags.count("vaes") && flags.count("vpclmulqdq");
  EXPECT_EQ(HasVaesInstructions() == 1, listed);
  EXPECT_EQ(HasAesNiInstructions() == 1,
            flags.count("aes") && flags.count("pclmulqdq") && flags.count("sse4_1"));
}

// The processor's XTS kernels, called directly: the dispatch picks only one of them on a
// given processor.
struct Kernels {
  using Kernel = void (*)(const AesSchedule*, const AesSchedule*, uint8_t*, uint64_t, uint32_t);
  const char* name;
  Kernel encrypt, decrypt;
  int (*present)();
};
const Kernels kKernels[] = {
    {"128-bit", AesNiXtsEncrypt, AesNiXtsDecrypt, HasAesNiInstructions},
    {"256-bit", AesVaesXtsEncrypt, AesVaesXtsDecrypt, HasVaesInstructions},
};

// Each processor kernel on its own (the 128-bit one also where the dispatch would pick the
// 256-bit one) against OpenSSL unit by unit, both ways, for run lengths that end in every
// remainder of the kernels' groups (8 blocks; 16 blocks as 8 pairs, and an odd block) and
// span one to eleven data units; the last unit of a run may be short.
TEST(Xts, EveryProcessorKernelAgreesWithOpenSslForEveryRunLength) {
  if (!HasAesNiInstructions()) GTEST_SKIP() << "this processor has no AES instructions";
  std::vector<uint32_t> lengths;
  for (uint32_t n = 1; n <= 48; ++n) lengths.push_back(n);
  for (uint32_t n : {63u, 64u, 65u, 79u, 95u, 96u, 97u, 111u, 127u, 128u, 257u, 351u, 352u})
    lengths.push_back(n);
  std::mt19937_64 rng(1619);
  for (const Kernels& path : kKernels) {
    if (!path.present()) continue;
    for (const uint32_t blocks : lengths) {
      const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
      KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
      const uint64_t first = blocks % 3 == 0 ? blocks : rng() >> (blocks % 40);
      const Bytes plain = testing::RandomBytes(rng, 16 * blocks);
      Bytes expected;
      for (uint32_t at = 0, unit = 0; at < blocks; at += 32, ++unit) {
        const uint32_t run = blocks - at < 32 ? blocks - at : 32;
        const Bytes part(plain.begin() + 16 * at, plain.begin() + 16 * (at + run));
        const Bytes sealed = OpenSslXts(dataKey, tweakKey, first + unit, part, true);
        expected.insert(expected.end(), sealed.begin(), sealed.end());
      }
      Bytes data = plain;
      path.encrypt(&c->dataKeySchedule[0], &c->tweakKeySchedule[0], data.data(), first, blocks);
      ASSERT_EQ(ToHex(data), ToHex(expected)) << path.name << ", " << blocks << " blocks";
      path.decrypt(&c->dataKeySchedule[1], &c->tweakKeySchedule[0], data.data(), first, blocks);
      ASSERT_EQ(data, plain) << path.name << ", " << blocks << " blocks";
    }
  }
}

// A run that ends inside a sector, through the dispatch on every path, the tail below one
// block included: OpenSSL for the whole blocks, the bytes past them untouched.
TEST(Xts, RunsEndingInsideASectorAgreeWithOpenSslOnEveryPath) {
  std::mt19937_64 rng(44);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    for (const uint32_t bytes : {16u * 33, 16u * 47 + 9, 16u * 63, 512u + 16u * 17 + 15}) {
      const Bytes dataKey = testing::RandomBytes(rng, 32), tweakKey = testing::RandomBytes(rng, 32);
      KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, dataKey, tweakKey);
      const Bytes plain = testing::RandomBytes(rng, bytes);
      const uint32_t whole = bytes / 16 * 16;
      const Bytes firstUnit(plain.begin(), plain.begin() + 512);
      const Bytes rest(plain.begin() + 512, plain.begin() + whole);
      Bytes expected = OpenSslXts(dataKey, tweakKey, 300, firstUnit, true);
      const Bytes sealedRest = OpenSslXts(dataKey, tweakKey, 301, rest, true);
      expected.insert(expected.end(), sealedRest.begin(), sealedRest.end());
      expected.insert(expected.end(), plain.begin() + whole, plain.end());
      Bytes data = plain;
      ASSERT_EQ(XtsEncrypt(c.get(), data.data(), 300, bytes), 0);
      EXPECT_EQ(ToHex(data), ToHex(expected)) << bytes << " bytes, processor " << ni;
      ASSERT_EQ(XtsDecrypt(c.get(), data.data(), 300, bytes), 0);
      EXPECT_EQ(data, plain) << bytes << " bytes, processor " << ni;
    }
  }
}

// IEEE 1619-2007 vectors 10 to 14: XTS-AES-256, data units ff .. ffffffffff, plaintext
// 00..ff twice. Compared by the SHA-256 of the published 512-byte ciphertexts, and for
// vector 10 also its first 32 bytes. On every path of the dispatch and with each processor
// kernel directly.
TEST(Xts, ReproducesIeee1619Vectors10To14) {
  const Bytes key1 = FromHex("2718281828459045235360287471352662497757247093699959574966967627");
  const Bytes key2 = FromHex("3141592653589793238462643383279502884197169399375105820974944592");
  Bytes counting(512);
  for (int i = 0; i < 512; ++i) counting[i] = static_cast<uint8_t>(i);
  const struct {
    uint64_t unit;
    const char* sha256;
  } vectors[] = {
      {0xff, "e97e974fa393af794f7a4684395814cf820de60a01eaec677d87b452e316b364"},
      {0xffff, "def4fad29e95dfe1a24b1ad4620f86d7be094cced5b19e0b121aa82d9e6baf98"},
      {0xffffff, "8bf44861a081dd660d91ce615b5cdfb4d5df9d72c3025c12e67cc0ae097fa5d5"},
      {0xffffffff, "c706140a11affda7402234f5e6331eacbfeb687d8e80d83962691823bb3636f0"},
      {0xffffffffff, "afba71abc4e95b186d89a63a5437c1bafcfd1a18ca273970c534aba4f8d05282"},
  };
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, key1, key2);
    for (const auto& v : vectors) {
      Bytes data = counting;
      ASSERT_EQ(XtsEncrypt(c.get(), data.data(), v.unit, 512), 0);
      uint8_t digest[32];
      SHA256(data.data(), data.size(), digest);
      EXPECT_EQ(ToHex(digest, 32), v.sha256) << std::hex << v.unit;
      if (v.unit == 0xff) {
        EXPECT_EQ(ToHex(data.data(), 32),
                  "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
      }
      ASSERT_EQ(XtsDecrypt(c.get(), data.data(), v.unit, 512), 0);
      EXPECT_EQ(data, counting);
    }
  }
  KeyContextOwner c = testing::MakeContext(6, CIPHER_AES_XTS, key1, key2);
  for (const Kernels& kernel : kKernels) {
    if (!kernel.present()) continue;
    for (const auto& v : vectors) {
      Bytes data = counting;
      kernel.encrypt(&c->dataKeySchedule[0], &c->tweakKeySchedule[0], data.data(), v.unit, 32);
      uint8_t digest[32];
      SHA256(data.data(), data.size(), digest);
      EXPECT_EQ(ToHex(digest, 32), v.sha256) << kernel.name << std::hex << v.unit;
      kernel.decrypt(&c->dataKeySchedule[1], &c->tweakKeySchedule[0], data.data(), v.unit, 32);
      EXPECT_EQ(data, counting) << kernel.name;
    }
  }
}

TEST(Xts, WholeBlocksOnlyAndNothingBelowOneBlock) {
  std::mt19937_64 rng(3);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES_XTS, rng);
  const Bytes plain = testing::RandomBytes(rng, 100);
  Bytes data = plain;
  XtsEncrypt(c.get(), data.data(), 9, 15);
  EXPECT_EQ(data, plain);
  XtsEncrypt(c.get(), data.data(), 9, 100);  // 6 blocks, 4 bytes left as they are
  EXPECT_EQ(Bytes(data.begin() + 96, data.end()), Bytes(plain.begin() + 96, plain.end()));
  EXPECT_NE(Bytes(data.begin(), data.begin() + 96), Bytes(plain.begin(), plain.begin() + 96));
  XtsDecrypt(c.get(), data.data(), 9, 100);
  EXPECT_EQ(data, plain);
}

TEST(XtsTablePath, EqualsTheOrdinaryRoutinesAtSector718) {
  std::mt19937_64 rng(718);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES_XTS, rng);
  const Bytes plain = testing::RandomBytes(rng, 512 * 5);
  for (bool ni : {false, true}) {
    testing::AesNiScope scope(ni);
    Bytes ordinary = plain, table = plain;
    EncryptSectors(c.get(), ordinary.data(), kSpeedTestSectorNumber, 5);
    ASSERT_EQ(XtsEncryptTablePath(c.get(), table.data(), static_cast<uint32_t>(table.size())), 0);
    EXPECT_EQ(table, ordinary);
    ASSERT_EQ(XtsDecryptTablePath(c.get(), table.data(), static_cast<uint32_t>(table.size())), 0);
    EXPECT_EQ(table, plain);
  }
}

TEST(XtsTablePath, ActsOnlyForCode12) {
  std::mt19937_64 rng(5);
  KeyContextOwner c = testing::MakeRandomContext(6, CIPHER_AES, rng);
  Bytes data(512, 0x44);
  EXPECT_EQ(XtsEncryptTablePath(c.get(), data.data(), 512), -1);
  EXPECT_EQ(XtsDecryptTablePath(c.get(), data.data(), 512), -1);
  EXPECT_EQ(data, Bytes(512, 0x44));
}

}  // namespace
}  // namespace vesp::crypto
