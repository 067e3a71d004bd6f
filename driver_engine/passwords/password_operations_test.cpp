// The password exports against containers from the core's builder, served by the real
// driver stand-in in a private runtime folder. Slots the engine writes are checked byte by
// byte with OpenSSL (PBKDF2-HMAC-SHA1 and AES-256-ECB), and changed containers are opened
// again with the driverless engine and their volumes checked with fsck.fat.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto_core/format/random_pool.h"
#include "driver_engine/create/testing/container_reader.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/header_lock.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/header_fixtures.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::ReadAt;
using testing::StandIn;
using testing::TempEnvironment;
using vesp::testing::ContainerRecipe;
using vesp::testing::SlotPassword;

// Registered during static initialization, so the engine setup runs once before any test in this
// binary; Google Test owns the environment object, and the returned pointer is kept only so the
// call has somewhere to go.
const auto* const kSetUp = ::testing::AddGlobalTestEnvironment(new testing::EngineSetUp);

// The header size used by every read and comparison here; it ends exactly where slot 5's key block
// ends: 3072 + 512 * 4 + 512 = 5632.
constexpr size_t kHeaderBytes = 5632;
constexpr uint64_t kVolumeSectors = 2048;  // the 1 MiB image

// Slot offsets inside the header, with slots numbered 1 to 5: salts are 20 bytes each from 2560
// (slot 5 at 2640), the two check bytes follow at 2660 (slot 5 at 2668), and the 512-byte key
// blocks start at 3072 (slot 3 at 4096).
size_t SaltAt(int slot) { return 2560 + 20 * static_cast<size_t>(slot - 1); }
size_t CheckAt(int slot) { return 2660 + 2 * static_cast<size_t>(slot - 1); }
size_t BlockAt(int slot) { return 3072 + 512 * static_cast<size_t>(slot - 1); }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The header bytes that differ, as [first, last] ranges compared against the bytes that a
// write of one slot may change.
bool OnlySlotChanged(const std::string& before, const std::string& after, int slot) {
  // Headers of any other length, such as one from a short read, never count as a one-slot change.
  if (before.size() != kHeaderBytes || after.size() != kHeaderBytes) return false;
  for (size_t i = 0; i < kHeaderBytes; ++i) {
    // Inside the slot's salt, check and block ranges any byte may differ, or none; a single
    // differing byte anywhere else fails the comparison.
    bool inSlot = (i >= SaltAt(slot) && i < SaltAt(slot) + 20) ||
                  (i >= CheckAt(slot) && i < CheckAt(slot) + 2) ||
                  (i >= BlockAt(slot) && i < BlockAt(slot) + 512);
    if (!inSlot && before[i] != after[i]) return false;
  }
  return true;
}

// A model of a slot opener written against OpenSSL only: the plain 512-byte key block of
// an AES slot, or nothing when the check value does not match.
std::optional<std::string> OpenAesSlotWithOpenSsl(const std::string& header, int slot,
                                                  const std::string& password) {
  // PBKDF2 fills all 256 bytes; the last two become the check value, and the first 32 become the
  // AES-256 key, since the cipher takes only its key length from the buffer.
  uint8_t derived[256];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        Bytes(header) + SaltAt(slot), 20, 1000, EVP_sha1(), sizeof derived,
                        derived) != 1) {
    return std::nullopt;
  }
  // The check bytes are stored reversed: header byte 2660 for slot 1 must equal derived[255] and
  // byte 2661 derived[254]; a mismatch means the password does not open this slot.
  if (Bytes(header)[CheckAt(slot)] != derived[255] ||
      Bytes(header)[CheckAt(slot) + 1] != derived[254]) {
    return std::nullopt;
  }
  std::string plain(512, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  int last = 0;
  // Padding is turned off so the 512 sealed bytes decrypt to exactly 512 plain bytes; the total
  // checked below rejects any other length.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, derived, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &out,
                              Bytes(header) + BlockAt(slot), 512) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + out, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || out + last != 512) return std::nullopt;
  return plain;
}

// The driverless engine, loaded as the browser loads it.
struct RawEngine {
  void* library = nullptr;
  PFN_VespOpenA open = nullptr;
  PFN_VespClose close = nullptr;
};

const RawEngine& TheRawEngine() {
  // A function-local static, so the library is loaded once, on first use, and the lambda runs
  // under the language's one-time initialization even if several threads call in at the same
  // moment.
  static RawEngine engine = [] {
    RawEngine loaded;
    loaded.library = dlopen((BinaryDir() + "/TWLRawEngine.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // On a failed load both function pointers stay null; RawEngineOpens then reports the failure
    // and the loader's message.
    if (loaded.library == nullptr) return loaded;
    loaded.open = reinterpret_cast<PFN_VespOpenA>(dlsym(loaded.library, "VespOpenA"));
    loaded.close = reinterpret_cast<PFN_VespClose>(dlsym(loaded.library, "VespClose"));
    return loaded;
  }();
  return engine;
}

// True when the driverless engine opens the container with the password.
bool RawEngineOpens(const std::string& path, const char* password) {
  const RawEngine& engine = TheRawEngine();
  EXPECT_NE(engine.open, nullptr) << dlerror();
  if (engine.open == nullptr) return false;
  int32_t error = -1;
  TWLVolumeHandle volume = engine.open(path.c_str(), password, 1, 0, 0, &error);
  // Only the handle is tested; a handle of -1 means the volume did not open, and the error code is
  // not inspected.
  if (volume == static_cast<TWLVolumeHandle>(-1)) return false;
  engine.close(volume);
  return true;
}

void ExpectVolumeClean(const std::string& path, const char* password, int slot,
                       const std::string& image) {
  // ASSERT so that fsck and mtype never run on an image that was not produced because the slot
  // failed to open.
  auto decrypted = creation::testing::DecryptVolume(path, 0, password, slot, kVolumeSectors, image);
  ASSERT_EQ(decrypted.slotResult, 0);
  // The -n flag keeps fsck from repairing anything, so its exit code of 0 shows the decrypted
  // volume was already consistent.
  auto fsck = creation::testing::RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  // Reads NOTE.TXT from the decrypted image; its text must contain the phrase below, which shows
  // the data itself decrypted and not only the file system structures.
  auto listing = creation::testing::RunTool({"mtype", "-i", image, "::/NOTE.TXT"});
  EXPECT_NE(listing.output.find("contents of"), std::string::npos) << listing.output;
}

class PasswordOperations : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standIn_.running()); }

  std::string Image() {
    // The plain FAT image is made at most once per test and shared by every container that test
    // builds.
    if (image_.empty()) image_ = testing::MakeFatImage(env_.root(), "plain.img");
    return image_;
  }

  std::string Make(const std::string& name, ContainerRecipe recipe) {
    const std::string path = env_.Path(name);
    testing::MakeContainerFile(recipe, Image(), path);
    return path;
  }

  // Defaults to version 6 with AES-XTS; the tests pass other versions and cipher codes to reach
  // the remaining paths.
  static ContainerRecipe Recipe(std::vector<SlotPassword> passwords, int32_t version = 6,
                                int32_t cipher = TWL_CIPHER_AES256_XTS) {
    ContainerRecipe recipe;
    recipe.version = version;
    recipe.cipherCode = cipher;
    recipe.passwords = std::move(passwords);
    return recipe;
  }

  std::string Header(const std::string& path, uint64_t offset = 0) {
    return ReadAt(path, offset, kHeaderBytes);
  }

  TempEnvironment env_;
  StandIn standIn_{env_};
  std::string image_;
};

TEST_F(PasswordOperations, ChecksAndKindsOfEveryVersionAndCipher) {
  struct Container {
    int32_t version;
    int32_t cipher;
  } containers[] = {{6, 12}, {6, 11}, {6, 99}, {5, 11}, {5, 99}, {4, 11}, {4, 99}};
  for (const Container& c : containers) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " cipher " << c.cipher);
    const std::string path =
        Make("c" + std::to_string(c.version) + "-" + std::to_string(c.cipher),
             Recipe({{1, "master", 0}, {3, "third", 0}, {5, "fifth", 0}}, c.version, c.cipher));
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 0);
    // The kind is 1023 plus the number of the slot the password opens: 1024 for slot 1, 1026 for
    // slot 3, 1028 for slot 5.
    EXPECT_EQ(GetPasswordKind(path.c_str(), "master"), 1024);
    EXPECT_EQ(GetPasswordKind(path.c_str(), "third"), 1026);
    EXPECT_EQ(GetPasswordKind(path.c_str(), "fifth"), 1028);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "wrong"), 3);
    EXPECT_EQ(GetPasswordKind(path.c_str(), "wrong"), 3);
  }
}

TEST_F(PasswordOperations, ArgumentsAndTargets) {
  const std::string path = Make("args.twly", Recipe({{1, "master", 0}}));
  const std::string before = Header(path);
  const std::string longest(100, 'p');
  const std::string tooLong(101, 'p');
  const std::string longPath = "/tmp/" + std::string(300, 'd');
  struct Case {
    const char* what;
    int32_t status;
    int32_t expected;
  } cases[] = {
      {"null path", CheckTWLVolumePassword(nullptr, "master"), 90},
      {"path too long for a request", CheckTWLVolumePassword(longPath.c_str(), "master"), 90},
      {"missing file", CheckTWLVolumePassword(env_.Path("none").c_str(), "master"), 6},
      {"missing device", GetPasswordKind("\\Device\\Harddisk9\\Partition1", "master"), 6},
      {"null password", CheckTWLVolumePassword(path.c_str(), nullptr), 90},
      {"empty password", CheckTWLVolumePassword(path.c_str(), ""), 53},
      {"100 characters", CheckTWLVolumePassword(path.c_str(), longest.c_str()), 3},
      {"101 characters", CheckTWLVolumePassword(path.c_str(), tooLong.c_str()), 53},
      {"kind of 101", GetPasswordKind(path.c_str(), tooLong.c_str()), 53},
      {"clear with 101", ClearTWLVolumePassword(path.c_str(), tooLong.c_str(), 3), 53},
      {"change master 101", ChangeTWLVolumePassword(path.c_str(), tooLong.c_str(), "", "new", 3),
       53},
      {"change new 101", ChangeTWLVolumePassword(path.c_str(), "master", "", tooLong.c_str(), 3),
       53},
      {"change hidden 101",
       ChangeTWLVolumePassword(path.c_str(), "master", tooLong.c_str(), "new", 3), 53},
      {"change empty new", ChangeTWLVolumePassword(path.c_str(), "master", "", "", 3), 53},
      {"change null hidden", ChangeTWLVolumePassword(path.c_str(), "master", nullptr, "n", 3), 90},
      {"clear slot 0", ClearTWLVolumePassword(path.c_str(), "master", 0), 92},
      {"clear slot 6", ClearTWLVolumePassword(path.c_str(), "master", 6), 92},
      {"change slot 0", ChangeTWLVolumePassword(path.c_str(), "master", "", "n", 0), 92},
      {"change slot 6", ChangeTWLVolumePassword(path.c_str(), "master", "", "n", 6), 92},
      {"clear slot 1", ClearTWLVolumePassword(path.c_str(), "master", 1), 2001},
      {"clear slot 1, wrong password", ClearTWLVolumePassword(path.c_str(), "wrong", 1), 2001},
      {"clear with a wrong master", ClearTWLVolumePassword(path.c_str(), "wrong", 3), 3},
      {"change with a wrong master", ChangeTWLVolumePassword(path.c_str(), "wrong", "", "n", 3), 3},
      {"offset 0 is the plain form", CheckTWLVolumePasswordWithOffset(path.c_str(), "master", 0, 0),
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(Header(path), before) << "no refused call may write";
}

TEST_F(PasswordOperations, ContainerAtAnOffsetInItsFile) {
  ContainerRecipe recipe = Recipe({{1, "master", 0}});
  // The container starts 300 bytes into its file; the _WithOffset exports must find it there, and
  // the plain forms look at byte 0.
  recipe.offset = 300;
  const std::string path = Make("offset.bin", recipe);
  const std::string filler = ReadAt(path, 0, 300);
  EXPECT_EQ(CheckTWLVolumePasswordWithOffset(path.c_str(), "master", 300, 0), 0);
  // Byte 0 holds filler, so the plain form finds no header there.
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 4) << "no signature at 0";
  ASSERT_EQ(ChangeTWLVolumePasswordWithOffset(path.c_str(), "master", "", "moved", 4, 300, 0), 0);
  // The new password went into slot 4, so its kind is 1027; after slot 4 is cleared it opens
  // nothing and gets 3.
  EXPECT_EQ(GetPasswordKindWithOffset(path.c_str(), "moved", 300, 0), 1027);
  ASSERT_EQ(ClearTWLVolumePasswordWithOffset(path.c_str(), "master", 4, 300, 0), 0);
  EXPECT_EQ(GetPasswordKindWithOffset(path.c_str(), "moved", 300, 0), 3);
  EXPECT_EQ(ReadAt(path, 0, 300), filler) << "the bytes before stay";
}

TEST_F(PasswordOperations, ContainerDeviceNamedThroughTheDeviceMap) {
  const std::string path = Make("device.img", Recipe({{1, "master", 0}}));
  testing::WriteAt(env_.devicesPath(), 0,
                   "device\t\\Device\\Harddisk2\\Partition1\t" + path + "\n");
  const char* device = "\\Device\\Harddisk2\\Partition1";
  EXPECT_EQ(GetPasswordKind(device, "master"), 1024);
  ASSERT_EQ(ChangeTWLVolumePassword(device, "master", "", "device", 5), 0);
  // Read back through the plain path, the password changed through the device name sits in slot 5.
  EXPECT_EQ(GetPasswordKind(path.c_str(), "device"), 1028);
  ASSERT_EQ(ClearTWLVolumePassword(device, "master", 5), 0);
  EXPECT_EQ(CheckTWLVolumePassword(device, "device"), 3);
}

TEST_F(PasswordOperations, SlotByteOfAnotherSlotMovesOnToTheNextSlot) {
  const std::string path =
      Make("3001.twly",
           Recipe({{1, "master", 0}, {2, "shared", 12}, {4, "shared", 0}, {5, "alone", 10}}));
  // "shared" also opens slot 2, but the result names slot 4 (1027): the match in slot 2 is passed
  // over and the search goes on. "alone" opens only slot 5 and is rejected outright.
  EXPECT_EQ(GetPasswordKind(path.c_str(), "shared"), 1027);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "shared"), 0);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "alone"), 3);
}

TEST_F(PasswordOperations, ChangingTheMasterPasswordRewrapsSlotOne) {
  const std::string path = Make("master.twly", Recipe({{1, "master", 0}}));
  const std::string before = Header(path);
  auto oldBlock = OpenAesSlotWithOpenSsl(before, 1, "master");
  ASSERT_TRUE(oldBlock);

  // A non-ASCII password, so the bytes passed to PBKDF2 here and in the engine must agree beyond
  // ASCII.
  ASSERT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "Größe", 1), 0);
  const std::string after = Header(path);
  EXPECT_TRUE(OnlySlotChanged(before, after, 1));
  EXPECT_NE(after.substr(SaltAt(1), 20), before.substr(SaltAt(1), 20)) << "a new salt";
  auto block = OpenAesSlotWithOpenSsl(after, 1, "Größe");
  ASSERT_TRUE(block) << "check bytes are dk[255], dk[254] of the new password";
  // Bytes 0 to 287 of the block are the volume's key material and must survive the rewrap
  // unchanged; the eight bytes after them hold the data start.
  EXPECT_EQ(block->substr(0, 288), oldBlock->substr(0, 288)) << "the same key material";
  EXPECT_EQ(block->substr(288, 8), std::string(8, '\0')) << "data start 0";
  EXPECT_EQ(static_cast<uint8_t>((*block)[296]), 10);
  // Bytes 297 to 511, 215 in all, must be zero.
  EXPECT_EQ(block->substr(297), std::string(215, '\0'));

  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "Größe"), 0);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "Größe"), 1024);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 3);
  EXPECT_TRUE(RawEngineOpens(path, "Größe"));
  EXPECT_FALSE(RawEngineOpens(path, "master"));
  // Decrypted through slot 1 with the new password, the volume must still pass the file system
  // check.
  ExpectVolumeClean(path, "Größe", 1, env_.Path("master.img"));
}

TEST_F(PasswordOperations, AddingAndClearingAnotherSlot) {
  const std::string path = Make("add.twly", Recipe({{1, "master", 0}}, 6, 11));
  const std::string before = Header(path);
  ASSERT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "third", 3), 0);
  const std::string added = Header(path);
  EXPECT_TRUE(OnlySlotChanged(before, added, 3));
  auto block = OpenAesSlotWithOpenSsl(added, 3, "third");
  ASSERT_TRUE(block);
  // The added slot carries the same key material as slot 1.
  EXPECT_EQ(block->substr(0, 288), OpenAesSlotWithOpenSsl(added, 1, "master")->substr(0, 288));
  // Slot byte 12 for slot 3, as 10 was for slot 1.
  EXPECT_EQ(static_cast<uint8_t>((*block)[296]), 12);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "third"), 1026);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "master"), 1024);
  EXPECT_TRUE(RawEngineOpens(path, "third"));

  // A password that opens only slot 3 may neither clear nor change.
  EXPECT_EQ(ClearTWLVolumePassword(path.c_str(), "third", 3), 1026);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "third", "", "x", 4), 1026);
  // Neither refused call wrote anything.
  EXPECT_EQ(Header(path), added);

  ASSERT_EQ(ClearTWLVolumePassword(path.c_str(), "master", 3), 0);
  const std::string cleared = Header(path);
  EXPECT_TRUE(OnlySlotChanged(added, cleared, 3));
  // A cleared slot is random bytes whose check value is the block's bytes 255 and 254.
  EXPECT_EQ(cleared[CheckAt(3)], cleared[BlockAt(3) + 255]);
  EXPECT_EQ(cleared[CheckAt(3) + 1], cleared[BlockAt(3) + 254]);
  EXPECT_NE(cleared.substr(BlockAt(3), 512), added.substr(BlockAt(3), 512));
  EXPECT_NE(cleared.substr(SaltAt(3), 20), added.substr(SaltAt(3), 20));
  EXPECT_EQ(GetPasswordKind(path.c_str(), "third"), 3);
  EXPECT_FALSE(RawEngineOpens(path, "third"));
  // Slot 1 still decrypts the volume after slot 3 was cleared.
  ExpectVolumeClean(path, "master", 1, env_.Path("add.img"));
}

TEST_F(PasswordOperations, HiddenSlotNeedsTheHiddenPassword) {
  const std::string hiddenImage = testing::MakeFatImage(env_.root(), "hidden.img", 256);
  ContainerRecipe recipe = Recipe({{1, "master", 0}, {3, "third", 0}});
  recipe.hidden = vesp::testing::HiddenVolumeRecipe{hiddenImage, "hidden", 0};
  const std::string path = Make("hidden.twly", recipe);
  const std::string before = Header(path);

  // Changing the hidden slot 2 needs a hidden password that opens it: a wrong one and an empty one
  // both get 2000, and one that opens another slot gets 3.
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "nothing", "n", 2), 2000);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "n", 2), 2000);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "third", "n", 2), 3);
  EXPECT_EQ(Header(path), before);

  auto oldHidden = OpenAesSlotWithOpenSsl(before, 2, "hidden");
  ASSERT_TRUE(oldHidden);
  ASSERT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "hidden", "new hidden", 2), 0);
  const std::string after = Header(path);
  EXPECT_TRUE(OnlySlotChanged(before, after, 2));
  auto block = OpenAesSlotWithOpenSsl(after, 2, "new hidden");
  ASSERT_TRUE(block);
  // The hidden slot keeps the hidden volume's key and its data start; that data start is not zero,
  // unlike the outer volume's.
  EXPECT_EQ(block->substr(0, 296), oldHidden->substr(0, 296))
      << "the hidden volume's key material and data start";
  EXPECT_NE(block->substr(288, 8), std::string(8, '\0'));
  EXPECT_EQ(GetPasswordKind(path.c_str(), "new hidden"), 1025);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "hidden"), 3);

  // With a hidden password that opens a slot, other slots still take the outer volume's key.
  ASSERT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "new hidden", "fourth", 4), 0);
  EXPECT_EQ(OpenAesSlotWithOpenSsl(Header(path), 4, "fourth")->substr(0, 296),
            OpenAesSlotWithOpenSsl(Header(path), 1, "master")->substr(0, 296));

  // 512 sectors, the hidden volume's size here.
  auto hidden = creation::testing::DecryptVolume(path, 0, "new hidden", 2, 512, env_.Path("h.img"));
  ASSERT_EQ(hidden.slotResult, 0);
  EXPECT_EQ(creation::testing::RunTool({"fsck.fat", "-n", env_.Path("h.img")}).exitCode, 0);
  ExpectVolumeClean(path, "fourth", 4, env_.Path("outer.img"));
}

TEST_F(PasswordOperations, VersionTwoContainers) {
  const std::string path = Make("v2.twl", Recipe({{1, "old", 0}}, 2, 11));
  // The first MiB is read so that a write anywhere in the file shows up, not only in the header.
  const std::string before = ReadAt(path, 0, 1 << 20);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "old"), 1024);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "old"), 0);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "other"), 3);
  // Every write to a version-2 container is refused with 2002, even where the same arguments would
  // succeed on version 6.
  EXPECT_EQ(ClearTWLVolumePassword(path.c_str(), "old", 3), 2002);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "old", "", "new", 1), 2002);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "old", "old", "new", 3), 2002);
  EXPECT_EQ(ReadAt(path, 0, 1 << 20), before);
}

TEST_F(PasswordOperations, StaleEntropyPoolRefusesChangesButNotChecks) {
  const std::string path = Make("stale.twly", Recipe({{1, "master", 0}, {3, "third", 0}}));
  const std::string before = Header(path);
  // Without the random pool, writes are refused with 7600 before they touch the header, while
  // checks and kinds need no random bytes and still work.
  crypto::StopRandomPool();
  EXPECT_EQ(ClearTWLVolumePassword(path.c_str(), "master", 3), 7600);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "new", 1), 7600);
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 0);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "third"), 1026);
  // Restarted before the final expectation, so the tests that follow have a running pool.
  ASSERT_EQ(crypto::StartRandomPool(), 0);
  EXPECT_EQ(Header(path), before);
}

TEST_F(PasswordOperations, ConcurrentChangesDoNotUndoEachOther) {
  const std::string path = Make("race.twly", Recipe({{1, "master", 0}}, 6, 11));
  constexpr int kRounds = 6;
  // Each thread rewrites its own slot six times; if two read-modify-write cycles overlapped, one
  // write would put the other slot's old bytes back.
  auto changer = [&](int slot, char tag, int* failures) {
    for (int round = 0; round < kRounds; ++round) {
      std::string password = std::string(1, tag) + std::to_string(round);
      if (ChangeTWLVolumePassword(path.c_str(), "master", "", password.c_str(), slot) != 0) {
        ++*failures;
      }
    }
  };
  // One failure counter per thread, so neither thread writes a value the other writes.
  int failuresA = 0;
  int failuresB = 0;
  std::thread a(changer, 3, 'a', &failuresA);
  std::thread b(changer, 4, 'b', &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA + failuresB, 0);
  const std::string lastA = "a" + std::to_string(kRounds - 1);
  const std::string lastB = "b" + std::to_string(kRounds - 1);
  // The last password of each thread must still be in its slot: a5 in slot 3 (1026), b5 in slot 4
  // (1027).
  EXPECT_EQ(GetPasswordKind(path.c_str(), lastA.c_str()), 1026);
  EXPECT_EQ(GetPasswordKind(path.c_str(), lastB.c_str()), 1027);
  EXPECT_EQ(GetPasswordKind(path.c_str(), "master"), 1024);
}

TEST_F(PasswordOperations, PropertyWritesAndPasswordChangesDoNotUndoEachOther) {
  const std::string path = Make("mixed.twly", Recipe({{1, "master", 0}}, 6, 11));
  constexpr int kRounds = 8;
  int failures = 0;
  // The password changes run on a second thread while this thread writes named properties to the
  // same header; failures is written only there and read after the join.
  std::thread changer([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::string password = "p" + std::to_string(round);
      if (ChangeTWLVolumePassword(path.c_str(), "master", "", password.c_str(), 3) != 0) {
        ++failures;
      }
    }
  });
  int propertyFailures = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "name" + std::to_string(round);
    int32_t size = 5;
    if (TWLSetNamedProperty(path.c_str(), name.c_str(), "value", &size) != 0) ++propertyFailures;
  }
  changer.join();
  EXPECT_EQ(failures + propertyFailures, 0);
  // Each property must still be readable afterwards, so no password write replaced the header with
  // a copy read before the property was written.
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "name" + std::to_string(round);
    char value[8] = {};
    int32_t size = sizeof value;
    EXPECT_EQ(TWLGetNamedProperty(path.c_str(), name.c_str(), value, &size), 0) << name;
  }
  const std::string last = "p" + std::to_string(kRounds - 1);
  EXPECT_EQ(GetPasswordKind(path.c_str(), last.c_str()), 1026);
}

TEST_F(PasswordOperations, HeaderHeldByAnotherWriterFailsWithoutWriting) {
  const std::string path = Make("held.twly", Recipe({{1, "master", 0}, {3, "third", 0}}));
  const std::string before = Header(path);
  // A short lock wait, so calls blocked by the lock held below fail fast instead of stalling the
  // test.
  SetHeaderLockWaitMs(100);
  {
    HeaderLock other;
    ASSERT_EQ(other.Acquire(path.c_str(), HeaderLock::Mode::kExclusive),
              HeaderLock::Result::kLocked);
    // While another holder has the header exclusively, every call fails with -99, even the
    // read-only check.
    EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "new", 1), -99);
    EXPECT_EQ(ClearTWLVolumePassword(path.c_str(), "master", 3), -99) << "the master check";
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), -99);
  }
  {
    HeaderLock reader;
    ASSERT_EQ(reader.Acquire(path.c_str(), HeaderLock::Mode::kShared), HeaderLock::Result::kLocked);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 0) << "readers share";
    EXPECT_EQ(ClearTWLVolumePassword(path.c_str(), "master", 3), 1) << "the clear's own read";
  }
  // A long wait again for the tests that follow.
  SetHeaderLockWaitMs(10000);
  // None of the failed or blocked calls wrote.
  EXPECT_EQ(Header(path), before);
}

// A container named through a link of the caller's own is checked and written as the file
// the link leads to; through a link someone else made it may be checked, never written:
// the write fails as a header write does and the container stays as it was.
TEST_F(PasswordOperations, ContainerBehindALinkIsWrittenOnlyThroughTheCallersOwnLink) {
  const std::string path = Make("real.twly", Recipe({{1, "master", 0}, {3, "third", 0}}));
  const std::string link = env_.Path("link.twly");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const std::string before = Header(path);
  EXPECT_EQ(CheckTWLVolumePassword(link.c_str(), "master"), 0);
  EXPECT_EQ(GetPasswordKind(link.c_str(), "third"), 1026);
  EXPECT_EQ(ChangeTWLVolumePassword(link.c_str(), "master", "", "new", 3), 0);
  // The change through the caller's own link wrote the real file.
  EXPECT_NE(Header(path), before);
  EXPECT_EQ(ClearTWLVolumePassword(link.c_str(), "master", 3), 0);
  if (geteuid() != 0) return;  // only root can leave a link of another user's here

  const std::string theirs = env_.Path("theirs.twly");
  ASSERT_EQ(symlink(path.c_str(), theirs.c_str()), 0);
  // lchown changes the link's owner, not the owner of the container it points to.
  ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
  const std::string now = Header(path);
  EXPECT_EQ(CheckTWLVolumePassword(theirs.c_str(), "master"), 0);
  // Checking through the other user's link works, but the write is refused with 7500 and the
  // container is left unchanged.
  EXPECT_EQ(ChangeTWLVolumePassword(theirs.c_str(), "master", "", "new", 3), 7500);
  EXPECT_EQ(Header(path), now);
}

TEST(PasswordOperationsWithoutDriver, AnswerTheLinkStatus) {
  TempEnvironment env;
  const std::string path = env.Path("plain.bin");
  testing::WriteAt(path, 0, std::string(kHeaderBytes, 'x'));
  // A file with no driver gets 17 for both a check and a change, while a missing file still gets
  // 6, as it does with the driver.
  EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "master"), 17);
  EXPECT_EQ(ChangeTWLVolumePassword(path.c_str(), "master", "", "n", 3), 17);
  EXPECT_EQ(CheckTWLVolumePassword(env.Path("missing").c_str(), "master"), 6);
  // A fake driver that answers only with a version; against it the kind query returns 16.
  testing::FakeDriver old(testing::FakeDriver::VersionOnly(6416));
  ASSERT_TRUE(old.listening());
  EXPECT_EQ(GetPasswordKind(path.c_str(), "master"), 16);
}

}  // namespace
}  // namespace vesp::driver
