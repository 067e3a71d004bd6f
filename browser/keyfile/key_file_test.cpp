// Key files built here from their layout with OpenSSL's SHA-1 and Blowfish as the reference
// cipher, read back by our reader; the cipher's feedback mode against a model of it over
// OpenSSL's block function.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "browser/keyfile/KeyFile.h"

namespace vesp::keyfile {
namespace {

using Bytes = std::vector<uint8_t>;

// The text's bytes, with no terminating zero.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each byte is the low eight bits of one 64-bit draw, so a fixed seed always gives the same bytes.
Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// OpenSSL's Blowfish (legacy provider) with a 20-byte key, one block at a time.
class ReferenceBlowfish {
 public:
  // The providers are loaded into a context of the test's own. BF-ECB is fetched only when the
  // legacy provider loaded; otherwise bf_ stays null and Available() is false.
  ReferenceBlowfish() {
    library_ = OSSL_LIB_CTX_new();
    legacy_ = OSSL_PROVIDER_load(library_, "legacy");
    base_ = OSSL_PROVIDER_load(library_, "default");
    if (legacy_) bf_ = EVP_CIPHER_fetch(library_, "BF-ECB", nullptr);
  }
  // The fetched cipher is freed before the providers that supply it are unloaded, and the context
  // goes last.
  ~ReferenceBlowfish() {
    if (bf_) EVP_CIPHER_free(bf_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (base_) OSSL_PROVIDER_unload(base_);
    OSSL_LIB_CTX_free(library_);
  }
  bool Available() const { return bf_ != nullptr; }

  Bytes Encrypt(const Bytes& key, const Bytes& block) const {
    Bytes out(block.size() + 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(ctx, bf_, nullptr, nullptr, nullptr);
    // Blowfish takes keys of variable length, so the key length is set between choosing the cipher
    // and giving the key.
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr);
    // Without padding, a whole number of 8-byte blocks gives exactly as many output bytes; out is
    // sized with 8 spare bytes and then cut to n + m.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
  }

 private:
  OSSL_LIB_CTX* library_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* base_ = nullptr;
  EVP_CIPHER* bf_ = nullptr;
};

Bytes Sha1Of(const Bytes& data) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

// The key files' mode written out plainly over the reference block function.
Bytes ReferenceEncrypt(const ReferenceBlowfish& bf, const Bytes& password, const Bytes& plain) {
  // The key is the 20-byte SHA-1 of the password, and the feedback starts as E(FF ... FF), as Init
  // without a vector does.
  const Bytes key = Sha1Of(password);
  Bytes feedback = bf.Encrypt(key, Bytes(8, 0xFF));
  Bytes out;
  size_t i = 0;
  for (; i + 8 <= plain.size(); i += 8) {
    Bytes block(plain.begin() + static_cast<long>(i), plain.begin() + static_cast<long>(i) + 8);
    for (int k = 0; k < 8; ++k) block[k] ^= feedback[k];
    const Bytes c = bf.Encrypt(key, block);
    for (int k = 0; k < 8; ++k) feedback[k] ^= c[k];
    out.insert(out.end(), c.begin(), c.end());
  }
  // A 13-byte text gives one full block, then 5 bytes XORed with the first 5 bytes of E(F). The
  // feedback is not advanced after the tail because nothing follows it.
  if (i < plain.size()) {
    const Bytes k = bf.Encrypt(key, feedback);
    for (size_t j = 0; i + j < plain.size(); ++j) out.push_back(plain[i + j] ^ k[j]);
  }
  return out;
}

// For example, 0x00210000 gives 00 00 21 00.
Bytes LittleEndian(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// An encrypted key file laid out field by field, every field from a fresh keying.
Bytes ReferenceKeyFile(const ReferenceBlowfish& bf, const Bytes& key, uint32_t from, uint32_t until,
                       const Bytes& password) {
  // Each ReferenceEncrypt keys anew, so every field starts from the initial feedback. The file is
  // 256 key bytes, 4 for from, 4 for until and the 20-byte password hash: 284 in all.
  Bytes file = ReferenceEncrypt(bf, password, key);
  // Each date is shorter than a block, so both are XORed with the same first 4 bytes of E(E(FF ...
  // FF)).
  const Bytes f = ReferenceEncrypt(bf, password, LittleEndian(from));
  const Bytes u = ReferenceEncrypt(bf, password, LittleEndian(until));
  // The password's SHA-1 is stored as it is, not encrypted.
  const Bytes h = Sha1Of(password);
  file.insert(file.end(), f.begin(), f.end());
  file.insert(file.end(), u.begin(), u.end());
  file.insert(file.end(), h.begin(), h.end());
  return file;
}

// DOS date-time puts (year - 1980) << 9 | month << 5 | day in the upper 16 bits and hour << 11 |
// minute << 5 | second / 2 in the lower ones.
uint32_t Dos(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return DosDateTimeOf(t);
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesp_key_file_test_XXXXXX";
    // A fresh directory per test; a failed mkdtemp aborts the test before any file is written.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // Load reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  DecodedKey Load(const std::string& path, const Bytes& password, uint32_t now,
                  ReadStatus* status = nullptr) {
    // file.kind comes from the reader, so the decoder gets the kind that the file's size decided.
    KeyFileBytes file = ReadKeyFile(path);
    if (status) *status = file.status;
    // A failed read returns a default DecodedKey without decoding.
    if (file.status != ReadStatus::Ok) return {};
    return DecodeKeyFile(file.kind, file.bytes.data(), file.bytes.size(), password.data(),
                         password.size(), now);
  }
  Bytes KeyOf(const DecodedKey& k) { return Bytes(k.key.data(), k.key.data() + kKeyBytes); }

  std::string dir_;
  ReferenceBlowfish bf_;
};

TEST(KeyFileDigest, Sha1OfAbcAndItsDigestTexts) {
  uint8_t digest[kDigestBytes];
  // The 20-byte digest leaves two bytes over, so the Base64 text ends with one '='.
  EXPECT_EQ(HashString<THash_SHA1>("abc", digest), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(DigestText(digest, 20, 16), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(DigestText(digest, 20, 64), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(DigestText(digest, 20, 0), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  // Any format other than 16, 64 and 0 returns the raw digest bytes.
  EXPECT_EQ(DigestText(digest, 20, 1), std::string(reinterpret_cast<char*>(digest), 20));
  // The same through the dialog's hash component.
  THashManager keyHash;
  keyHash.HashString("abc");
  EXPECT_EQ(keyHash.DigestSize(), 20u);
  EXPECT_EQ(keyHash.DigestText(16), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(std::memcmp(keyHash.DigestBytes(), digest, 20), 0);
}

// Texts past one 64-byte block (the key-file password may be longer than 55 bytes), and
// the empty text, against OpenSSL; the hash object is reused after Reset.
TEST(KeyFileDigest, Sha1AgreesWithOpenSslAcrossBlockBounds) {
  THash_SHA1 hash;
  // A 55-byte text still fits one 64-byte block with its padding (55 + 1 + 8 = 64), while 56 needs
  // a second block; length 0 covers the empty text.
  for (const size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 200}) {
    const Bytes text(length, static_cast<uint8_t>('a' + length % 26));
    hash.Reset();
    hash.Update(text.data(), text.size());
    hash.Finish();
    ASSERT_EQ(hash.DigestSize(), 20u);
    EXPECT_EQ(Bytes(hash.DigestBytes(), hash.DigestBytes() + 20), Sha1Of(text)) << length;
  }
}

// A hash object zeroes its digest as it goes: the digest of a key-file password is the
// cipher key.
TEST(KeyFileDigest, TheDigestIsZeroedWhenTheHashGoes) {
  alignas(THash_SHA1) unsigned char storage[sizeof(THash_SHA1)];
  // Placement new keeps the object's bytes in storage, so the digest can be inspected after the
  // destructor has run.
  auto* hash = new (storage) THash_SHA1;
  hash->Reset();
  hash->Update(reinterpret_cast<const uint8_t*>("geheim"), 6);
  hash->Finish();
  const uint8_t* digest = hash->DigestBytes();
  // The digest's place inside storage is taken while the object is still alive.
  const size_t offset = static_cast<size_t>(digest - storage);
  // Checks that the digest is not zero before the object goes, or the final check would prove
  // nothing.
  ASSERT_NE(Bytes(digest, digest + 20), Bytes(20, 0));
  hash->~THash_SHA1();
  EXPECT_EQ(Bytes(storage + offset, storage + offset + 20), Bytes(20, 0));
}

TEST(KeyFileDigest, TrailingZeroDigitsOfEveryGroupAreLeftOut) {
  const struct {
    Bytes input;
    const char* text;
  } cases[] = {
      {{0x41, 0x00, 0x00}, "QQ"},         {{0x40}, "Q=="},
      {{0x00, 0x00, 0x00, 0x41}, "QQ=="}, {{0x00, 0x00, 0x00}, ""},
      {{0x4D, 0x61, 0x6E}, "TWFu"},       {{0x4D, 0x61}, "TWE="},
  };
  // {0x40}: the group 0x400000 gives Q at shift 18, its low 18 bits are zero, and one leftover
  // byte adds "==". {0,0,0,0x41}: the zero group adds nothing, the second group gives QQ, and 4 %
  // 3 == 1 adds "==".
  for (const auto& c : cases) EXPECT_EQ(DigestText(c.input.data(), c.input.size(), 64), c.text);
}

TEST_F(KeyFileTest, FeedbackModeAgreesWithAModelOverOpenSslForEveryLength) {
  if (!bf_.Available()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  std::mt19937_64 rng(162);
  // Lengths 0 to 41 cover up to five full blocks and every tail length from 0 to 7.
  for (size_t length = 0; length <= 41; ++length) {
    const Bytes password = RandomBytes(rng, 1 + length % 70);  // up to 70: two SHA-1 blocks
    const Bytes plain = RandomBytes(rng, length);
    TCipher_Blowfish cipher;
    ASSERT_TRUE(cipher.InitKey(password.data(), password.size()));
    Bytes ours(length);
    cipher.EncryptBuffer(plain.data(), ours.data(), length);
    EXPECT_EQ(ours, ReferenceEncrypt(bf_, password, plain)) << "length " << length;
    // Decryption must start from the feedback that encryption started from; without the reset it
    // would go on from the feedback left after encrypting.
    cipher.ResetFeedback();
    Bytes back = ours;
    cipher.DecryptBuffer(back.data(), back.data(), length);  // in place
    EXPECT_EQ(back, plain) << "length " << length;
    // The dialog's component in the key files' mode gives the same bytes.
    TCipherManager keyCipher;
    // SetMode before InitKey: the manager stores the mode and applies it when it makes the cipher.
    keyCipher.SetMode(TCipherMode::cmCTS);
    ASSERT_TRUE(keyCipher.InitKey(password.data(), password.size()));
    Bytes viaManager(length);
    keyCipher.EncryptBuffer(plain.data(), viaManager.data(), length);
    EXPECT_EQ(viaManager, ours) << "length " << length;
  }
}

// The published Blowfish check value: the all-zero 8-byte key on the all-zero block.
TEST(KeyFileCipherState, AllZeroKeyAndBlockGiveThePublishedValue) {
  TCipher_Blowfish cipher;
  const uint8_t key[8] = {};
  const uint8_t vector[8] = {};
  // The explicit zero vector makes the feedback zero, so one full block gives E(P) directly.
  ASSERT_TRUE(cipher.Init(key, sizeof key, vector));
  uint8_t block[8] = {};
  cipher.EncryptBuffer(block, block, sizeof block);  // one block: E(0 xor F) with F = 0
  EXPECT_EQ(Bytes(block, block + 8), (Bytes{0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}));
}

TEST_F(KeyFileTest, TwoShortFieldsAfterTheSameKeyingAreXoredWithTheSameBytes) {
  TCipher_Blowfish cipher;
  const Bytes password = Of("geheim");
  const Bytes a = {1, 2, 3, 4}, b = {0xF0, 0x0F, 0x55, 0xAA};
  Bytes ea(4), eb(4);
  cipher.InitKey(password.data(), password.size());
  cipher.EncryptBuffer(a.data(), ea.data(), 4);
  cipher.ResetFeedback();
  cipher.EncryptBuffer(b.data(), eb.data(), 4);
  // After ResetFeedback both short fields are XORed with the first 4 bytes of the same K = E(F),
  // so ciphertext xor plaintext is equal for both.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ea[i] ^ a[i], eb[i] ^ b[i]);
}

TEST(KeyFileCipherState, RefusesToWorkBeforeItIsKeyed) {
  uint8_t data[8] = {};
  for (const bool encrypt : {true, false}) {
    // A fresh cipher on each pass, so neither call sees a cipher keyed by the other.
    TCipher_Blowfish cipher;
    try {
      if (encrypt) {
        cipher.EncryptBuffer(data, data, sizeof data);
      } else {
        cipher.DecryptBuffer(data, data, sizeof data);
      }
      ADD_FAILURE() << "no exception";
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.errorCode, 3);
      EXPECT_STREQ(e.what(),
                   "TCipher_Blowfish is not initialized call Init() or InitKey() before.");
    }
    EXPECT_EQ(Bytes(data, data + 8), Bytes(8, 0));  // nothing written
  }
}

TEST_F(KeyFileTest, APlainFileOfAnyContentLoadsWithoutAPeriod) {
  std::mt19937_64 rng(1);
  const Bytes key = RandomBytes(rng, 256);
  // A 256-byte file is plain: it is read with an empty password and has no period.
  const DecodedKey k = Load(Write("plain.twk", key), {}, Dos(2020, 1, 1));
  ASSERT_EQ(k.status, DecodeStatus::Ok);
  EXPECT_EQ(k.validity, Validity::Unlimited);
  EXPECT_EQ(KeyOf(k), key);
  // The checksum is the digest text of the SHA-1 of the first 100 key bytes.
  const Bytes digest = Sha1Of(Bytes(key.begin(), key.begin() + 100));
  EXPECT_EQ(k.checksum, DigestText(digest.data(), digest.size(), 64));
}

TEST_F(KeyFileTest, SizesOtherThan256And284AreRefusedBeforeReading) {
  // One byte either side of the two accepted sizes, and a few sizes beyond them.
  for (const size_t size : {0, 1, 255, 257, 283, 285, 512}) {
    ReadStatus status = ReadStatus::Ok;
    Load(Write("size.twk", Bytes(size, 7)), {}, 0, &status);
    EXPECT_EQ(status, ReadStatus::WrongFormat) << size;
  }
  ReadStatus status = ReadStatus::Ok;
  // Load sets the status on every call, so the status need not be reset between these three
  // checks.
  Load(dir_ + "/missing.twk", {}, 0, &status);
  EXPECT_EQ(status, ReadStatus::CannotLoad);
  Load(dir_, {}, 0, &status);
  EXPECT_EQ(status, ReadStatus::CannotLoad);
  const std::string fifo = dir_ + "/fifo.twk";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Load(fifo, {}, 0, &status);  // must not wait for a writer
  EXPECT_EQ(status, ReadStatus::CannotLoad);
}

TEST_F(KeyFileTest, EncryptedFileBuiltWithOpenSslReadsBackWithItsPeriod) {
  if (!bf_.Available()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  std::mt19937_64 rng(2);
  const Bytes key = RandomBytes(rng, 256);
  // "Größe" as the Windows-1252 bytes a German Windows typed.
  const Bytes password = {0x47, 0x72, 0xF6, 0xDF, 0x65};
  // from is 0x58610000: (44 << 9) | (3 << 5) | 1 in the upper half and midnight in the lower.
  const uint32_t from = Dos(2024, 3, 1), until = Dos(2024, 4, 1);
  const std::string path = Write("period.twk", ReferenceKeyFile(bf_, key, from, until, password));

  const struct {
    uint32_t now;
    Validity expected;
  } cases[] = {
      {from, Validity::NotYetValid},  // the same two-second unit: not yet
      {Dos(2024, 2, 29, 23, 59, 58), Validity::NotYetValid},
      {from + 1, Validity::Valid},
      {Dos(2024, 3, 31, 23, 59, 58), Validity::Valid},
      {until, Validity::Expired},
      {Dos(2030, 1, 1), Validity::Expired},
  };
  // At these points a key counts as valid only strictly between from and until: now == from is not
  // yet valid, and now == until has expired.
  for (const auto& c : cases) {
    const DecodedKey k = Load(path, password, c.now);
    ASSERT_EQ(k.status, DecodeStatus::Ok);
    EXPECT_EQ(k.validity, c.expected) << std::hex << c.now;
    EXPECT_EQ(k.validFrom, from);
    EXPECT_EQ(k.validUntil, until);
    EXPECT_EQ(KeyOf(k), key);
  }
  // Our writer gives the same bytes.
  EncryptedKeyFileRecord record{};
  BuildEncryptedKeyFile(key.data(), from, until, password.data(), password.size(), &record);
  const Bytes reference = ReferenceKeyFile(bf_, key, from, until, password);
  // Compares sizeof record bytes of our writer's record with the reference file.
  EXPECT_EQ(std::memcmp(&record, reference.data(), sizeof record), 0);
}

TEST_F(KeyFileTest, EqualEndsMeanNoPeriodAtAnyTime) {
  if (!bf_.Available()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  const Bytes key(256, 0x5A), password = Of("pw");
  const uint32_t stamp = Dos(2019, 6, 7, 8, 9, 10);
  const std::string path = Write("open.twk", ReferenceKeyFile(bf_, key, stamp, stamp, password));
  // With from == until, every moment tried, from 0 to 2100, gives Unlimited.
  for (const uint32_t now : {uint32_t{0}, stamp, stamp + 1, Dos(2100, 1, 1)}) {
    EXPECT_EQ(Load(path, password, now).validity, Validity::Unlimited);
  }
}

// The top bit of a DOS date-time is set from 2044 on: compared as signed numbers such a
// key would count as valid before it was made and never expire before 2044.
TEST_F(KeyFileTest, DatesPast2044StayInOrder) {
  if (!bf_.Available()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  const Bytes key(256, 0x11), password = Of("pw");
  const uint32_t from = Dos(2043, 1, 1), until = Dos(2045, 1, 1);
  // 2043 puts 63 << 9 = 0x7E00 in the upper half, which leaves the top bit clear; 2045 puts 65 <<
  // 9 = 0x8200 there, which sets it.
  ASSERT_NE(until & 0x80000000u, 0u);
  const std::string path = Write("late.twk", ReferenceKeyFile(bf_, key, from, until, password));
  // 2044 gives 64 << 9 = 0x8000 and so also has the top bit set; it must still fall between from
  // and until.
  EXPECT_EQ(Load(path, password, Dos(2044, 6, 1)).validity, Validity::Valid);
  EXPECT_EQ(Load(path, password, Dos(2042, 6, 1)).validity, Validity::NotYetValid);
  EXPECT_EQ(Load(path, password, Dos(2046, 6, 1)).validity, Validity::Expired);
}

TEST_F(KeyFileTest, AWrongPasswordIsCaughtByTheStoredHash) {
  if (!bf_.Available()) GTEST_SKIP() << "OpenSSL legacy provider not available";
  const Bytes key(256, 0x33);
  const std::string path =
      Write("wrong.twk", ReferenceKeyFile(bf_, key, Dos(2020, 1, 1), Dos(2090, 1, 1), Of("right")));
  // Differs only in the case of one letter, so the comparison with the stored hash is
  // case-sensitive.
  const DecodedKey k = Load(path, Of("Right"), Dos(2021, 1, 1));
  EXPECT_EQ(k.status, DecodeStatus::WrongPassword);
  // A refused password leaves no key behind.
  EXPECT_FALSE(k.key.valid());
}

TEST_F(KeyFileTest, AZeroFirstByteLeavesAnEmptyEffectivePassword) {
  Bytes key(256, 0x41);
  key[0] = 0;
  DecodedKey k = Load(Write("zero.twk", key), {}, 0);
  ASSERT_EQ(k.status, DecodeStatus::Ok);
  // In these cases EffectiveBytes counts the bytes before the first zero within the first 100: a
  // zero at 0 gives 0, at 7 gives 7, and at 150 gives the full 100.
  EXPECT_EQ(k.EffectiveBytes(), 0u);
  key[0] = 0x41;
  key[7] = 0;
  EXPECT_EQ(Load(Write("seven.twk", key), {}, 0).EffectiveBytes(), 7u);
  key[7] = 0x41;
  key[150] = 0;  // beyond the key text: no effect
  EXPECT_EQ(Load(Write("full.twk", key), {}, 0).EffectiveBytes(), 100u);
}

TEST_F(KeyFileTest, TheChecksumDependsOnlyOnTheFirst100Bytes) {
  Bytes key(256, 0x20);
  const std::string first = Load(Write("a.twk", key), {}, 0).checksum;
  // Bytes 100 and 255 lie past the hashed range, so the checksum stays the same; byte 99 lies
  // inside it, so it changes.
  key[100] ^= 0xFF;
  key[255] ^= 0xFF;
  EXPECT_EQ(Load(Write("b.twk", key), {}, 0).checksum, first);
  key[99] ^= 0xFF;
  EXPECT_NE(Load(Write("c.twk", key), {}, 0).checksum, first);
  // A 20-byte digest leaves two bytes over, which always adds one '='.
  EXPECT_EQ(first.back(), '=');
}

TEST(KeyFileDates, DosDateTimeFields) {
  EXPECT_EQ(Dos(1980, 1, 1), 0x00210000u);
  // Date (127 << 9) | (12 << 5) | 31 = 0xFF9F; time (23 << 11) | (59 << 5) | 29 = 0xBF7D, since 58
  // seconds are stored as 29 two-second units.
  EXPECT_EQ(Dos(2107, 12, 31, 23, 59, 58), 0xFF9FBF7Du);
  // 30 seconds is even, so it survives the two-second unit; tm_year 124 is 2024 - 1900 and tm_mon
  // 1 is February.
  const std::tm t = TmOfDosDateTime(Dos(2024, 2, 29, 13, 45, 30));
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 13);
  EXPECT_EQ(t.tm_min, 45);
  EXPECT_EQ(t.tm_sec, 30);
}

}  // namespace
}  // namespace vesp::keyfile
