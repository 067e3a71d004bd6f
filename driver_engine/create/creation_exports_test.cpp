// Containers made through the creation exports, opened again with the core, their
// decrypted volumes checked with fsck.fat and written into with mtools.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/random_pool.h"
#include "driver_engine/create/testing/container_reader.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/link/supported_marker.h"

namespace vesp::creation {
namespace {

using testing::DecryptVolume;
using testing::RunTool;
using testing::TempFolder;

// Runs once around all tests. It sets the supported marker, allows AES-NI and starts the random
// pool; some tests stop the pool and start it again within the test.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    driver::SetSupportedMarker(driver::kMarkerSupported);
    crypto::SetAesNiAllowed(true);
    ASSERT_EQ(crypto::StartRandomPool(), 0);
  }
  void TearDown() override { crypto::StopRandomPool(); }
};
// Registering during static initialisation hands the environment to gtest, which owns it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Each call is stored as the value, the kind and the six pass values, widened to int64_t so
// unsigned values above INT32_MAX keep their size.
struct ProgressLog {
  std::vector<std::array<int64_t, 8>> calls;
  // The call number, counted from 1, at which Record answers 1 to ask for a stop; -1 is never
  // reached.
  int stopAtCall = -1;
};
// Tests point this at a local ProgressLog and reset it to null before the log goes out of scope.
// While it is null, Record records nothing and never asks to stop.
ProgressLog* g_log = nullptr;

int32_t Record(int32_t value, int32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
               uint32_t e, uint32_t f) {
  if (g_log == nullptr) return 0;
  g_log->calls.push_back({value, kind, a, b, c, d, e, f});
  // After push_back, the size is the 1-based number of this call, so stopAtCall 5 stops on the
  // fifth report.
  return static_cast<int>(g_log->calls.size()) == g_log->stopAtCall ? 1 : 0;
}

struct FileFacts {
  bool exists = false;
  mode_t mode = 0;
  uint64_t size = 0;
  // Bytes actually on disk, from st_blocks counted in 512-byte units. For a sparse file this is
  // below size.
  uint64_t allocated = 0;
};

FileFacts Facts(const std::string& path) {
  struct stat st {};
  // lstat does not follow a final symlink, so a link is described as itself. Any failure gives
  // exists false and all zeros.
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode, static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_blocks) * 512};
}

// The buffer starts zeroed and the pread result is ignored. A file that will not open, or a short
// read, therefore shows as zeros past what was read.
std::vector<uint8_t> Bytes(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> data(n);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    (void)!pread(fd, data.data(), n, static_cast<off_t>(offset));
    close(fd);
  }
  return data;
}

// Takes the decrypted volume image. fsck.fat -n only checks; then mtools writes a file and a
// folder whose name has a space, reads the file back, and fsck runs again to show the writes kept
// the file system consistent.
void ExpectCleanAndWritable(const TempFolder& folder, const std::string& image,
                            const std::string& what, size_t fileBytes = 70000) {
  auto checked = RunTool({"fsck.fat", "-n", image});
  ASSERT_EQ(checked.exitCode, 0) << what << "\n" << checked.output;
  const std::string note = folder.File("note.txt");
  // The temporary ofstream is closed at the end of this statement, so its contents are on disk
  // before mcopy reads them.
  std::ofstream(note) << std::string(fileBytes, 'v');
  auto copied = RunTool({"mcopy", "-i", image, note, "::/BIG.TXT"});
  ASSERT_EQ(copied.exitCode, 0) << what << "\n" << copied.output;
  ASSERT_EQ(RunTool({"mmd", "-i", image, "::/Neuer Ordner"}).exitCode, 0) << what;
  EXPECT_EQ(RunTool({"mtype", "-i", image, "::/BIG.TXT"}).output, std::string(fileBytes, 'v'))
      << what;
  checked = RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(checked.exitCode, 0) << what << " after mcopy\n" << checked.output;
}

// Quick, fixed-size creation with Record as the callback and pass values 1 to 6.
int32_t QuickDetached(const std::string& path, const char* password, uint64_t sizeKB,
                      int32_t cipher = TWL_CIPHER_AES256_XTS) {
  return CreateNewVolumeQuickDetached(path.c_str(), password, &sizeKB, Record, cipher, 1, 2, 3, 4,
                                      5, 6);
}

TEST(CreateContainer, QuickDetachedContainersOpenAndPassFsckInEveryCipher) {
  struct Case {
    uint64_t sizeKB;
    int32_t cipher;
  };
  // Sizes run from the 64 KB minimum to beyond 128 MB, with cipher numbers 12, 11 and 99 passed as
  // raw values.
  const Case cases[] = {{64, 12},   {203, 12},  {2090, 11},  {4096, 12},
                        {4096, 11}, {4096, 99}, {33100, 12}, {131400, 12}};
  TempFolder folder;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.sizeKB) + " KB cipher " + std::to_string(c.cipher);
    // Every case reuses this path, and each case unlinks the file at its end.
    const std::string path = folder.File("new.twly");
    ASSERT_EQ(QuickDetached(path, "Größe", c.sizeKB, c.cipher), 0) << what;
    const FileFacts facts = Facts(path);
    EXPECT_EQ(facts.size, c.sizeKB * 1024) << what;
    // Only the permission bits are compared, and a new container must be 0600.
    EXPECT_EQ(facts.mode & 07777, 0600u) << what;
    EXPECT_GE(facts.allocated, c.sizeKB * 1024) << what;  // the space is reserved
    const auto signature = Bytes(path, 0, 16);
    EXPECT_EQ(std::string(signature.begin(), signature.begin() + 4), "TWL6") << what;
    // Bytes 4 and 5, right after the "TWL6" signature, hold the cipher number with the high byte
    // first.
    EXPECT_EQ(signature[4] * 256 + signature[5], c.cipher) << what;
    const std::string image = folder.File("plain.img");
    // Volume sectors are the file's sectors less 31: 11 before the volume, which starts at byte
    // 5632, and 20 of tail, which is 10240 bytes. For 64 KB that is 128 - 31 = 97 sectors.
    const auto opened = DecryptVolume(path, 0, "Größe", 1, c.sizeKB * 2 - 31, image);
    ASSERT_EQ(opened.slotResult, 0) << what;
    EXPECT_EQ(opened.dataStart, 0u);
    EXPECT_EQ(opened.version, 6);
    // Volumes under 1024 KB get a 9000-byte test file; larger ones get 70000 bytes.
    ExpectCleanAndWritable(folder, image, what, c.sizeKB < 1024 ? 9000 : 70000);
    // The last 10240 bytes are the tail, zero in a new file.
    EXPECT_EQ(Bytes(path, c.sizeKB * 1024 - 10240, 10240), std::vector<uint8_t>(10240, 0)) << what;
    unlink(path.c_str());
  }
}

// OpenSSL decrypts the boot sector as XTS-AES-256 data unit 1: the volume's first sector.
TEST(CreateContainer, XtsBootSectorIsDataUnitOneUnderTheSlotKey) {
  TempFolder folder;
  const std::string path = folder.File("x.twly");
  ASSERT_EQ(QuickDetached(path, "pass", 4096, TWL_CIPHER_AES256_XTS), 0);
  const auto opened = DecryptVolume(path, 0, "pass", 1, 1, folder.File("one.img"));
  ASSERT_EQ(opened.slotResult, 0);
  // OpenSSL's XTS-AES-256 takes one 64-byte key: the data key followed by the tweak key.
  uint8_t key[64];
  std::memcpy(key, opened.dataKey, 32);
  std::memcpy(key + 32, opened.tweakKey, 32);
  // The tweak is the data unit number as a 16-byte little-endian value; {1} sets unit 1 and zeroes
  // the rest.
  uint8_t iv[16] = {1};
  // The first volume sector sits 11 sectors, or 5632 bytes, into the file.
  auto sector = Bytes(path, 5632, 512);
  std::vector<uint8_t> plain(512);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, iv), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, sector.data(), 512), 1);
  EVP_CIPHER_CTX_free(ctx);
  // Offset 3 holds the OEM name and offset 54 the FAT12/16 file system type, so the 4096 KB volume
  // is laid out as FAT16.
  EXPECT_EQ(std::string(plain.begin() + 3, plain.begin() + 11), "MSDOS5.0");
  EXPECT_EQ(std::string(plain.begin() + 54, plain.begin() + 62), "FAT16   ");
  EXPECT_EQ(plain[510], 0x55);
  EXPECT_EQ(plain[511], 0xAA);
}

TEST(CreateContainer, QuickProgressPassesTheSixValuesAndEndsWithTwoHundreds) {
  TempFolder folder;
  ProgressLog log;
  g_log = &log;
  uint64_t sizeKB = 4096;
  // The pass values include all 32 bits set, only the top bit set and zero, so the loop below
  // shows each one arrives unchanged.
  ASSERT_EQ(CreateNewVolumeQuickDetached(folder.File("p.twly").c_str(), "pw", &sizeKB, Record,
                                         TWL_CIPHER_AES256_XTS, 0xFFFFFFFF, 0x80000000, 0, 7,
                                         0x12345678, 1),
            0);
  g_log = nullptr;
  // For 4096 KB there are 97 step reports and then one more, 98 in all.
  ASSERT_EQ(log.calls.size(), 98u);
  for (const auto& call : log.calls) {
    // Every report uses kind 2, and no value goes above 100.
    EXPECT_EQ(call[1], 2);
    EXPECT_LE(call[0], 100);
    EXPECT_EQ(call[2], 0xFFFFFFFF);
    EXPECT_EQ(call[3], 0x80000000);
    EXPECT_EQ(call[4], 0);
    EXPECT_EQ(call[5], 7);
    EXPECT_EQ(call[6], 0x12345678);
    EXPECT_EQ(call[7], 1);
  }
  EXPECT_EQ(log.calls[0][0], 2);  // ceil(1 / 97 * 100)
  EXPECT_EQ(log.calls[96][0], 100);
  EXPECT_EQ(log.calls[97][0], 100);
}

TEST(CreateContainer, FullCreationFillsTheDataAreaWithNoiseAndPassesFsck) {
  TempFolder folder;
  const std::string path = folder.File("full.twly");
  uint64_t sizeKB = 2048;
  ProgressLog log;
  g_log = &log;
  ASSERT_EQ(
      CreateNewVolume(path.c_str(), "secret", &sizeKB, Record, TWL_CIPHER_AES256, 0, 0, 0, 0, 0, 0),
      0);
  g_log = nullptr;
  EXPECT_EQ(log.calls.size(), sizeKB * 2 - 31);  // every volume sector, no final report
  EXPECT_EQ(log.calls.back()[0], 100);
  uint64_t smallKB = 64;
  const std::string detached = folder.File("detached.twly");
  // A detached full creation with a null callback must still give a volume that opens and passes
  // fsck.
  ASSERT_EQ(CreateNewVolumeDetached(detached.c_str(), "secret", &smallKB, nullptr,
                                    TWL_CIPHER_BLOWFISH, 0, 0, 0, 0, 0, 0),
            0);
  // 64 KB gives 128 - 31 = 97 volume sectors.
  ASSERT_EQ(DecryptVolume(detached, 0, "secret", 1, 97, folder.File("small.img")).slotResult, 0);
  EXPECT_EQ(RunTool({"fsck.fat", "-n", folder.File("small.img")}).exitCode, 0);
  const std::string image = folder.File("plain.img");
  ASSERT_EQ(DecryptVolume(path, 0, "secret", 1, sizeKB * 2 - 31, image).slotResult, 0);
  ExpectCleanAndWritable(folder, image, "full 2048 KB");
  // Unused space neither reads as zeros on disk nor decrypts to zeros with the kept key.
  const uint64_t late = sizeKB * 1024 - 10240 - 4096;
  // late is the start of the 4096 bytes that end where the 10240-byte tail begins.
  EXPECT_NE(Bytes(path, late, 4096), std::vector<uint8_t>(4096, 0));
  // Subtracting 5632 maps the container offset to the same byte in the decrypted image.
  EXPECT_NE(Bytes(image, late - 5632, 4096), std::vector<uint8_t>(4096, 0));
  // The tail stays zero even after a full creation.
  EXPECT_EQ(Bytes(path, sizeKB * 1024 - 10240, 10240), std::vector<uint8_t>(10240, 0));
}

TEST(CreateContainer, ExpandableContainerIsSparse) {
  TempFolder folder;
  const std::string path = folder.File("grow.twly");
  // 256 MB. A fixed-size file would need all of it on disk.
  uint64_t sizeKB = 256 * 1024;
  const int32_t expandable = 1;
  ASSERT_EQ(CreateNewVolumeQuick(path.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_BLOWFISH,
                                 &expandable, 0, 0, 0, 0, 0, 0),
            0);
  const FileFacts facts = Facts(path);
  EXPECT_EQ(facts.size, sizeKB * 1024);
  // Sparse: less than a sixteenth of the size is allocated.
  EXPECT_LT(facts.allocated, sizeKB * 1024 / 16);
  const std::string image = folder.File("plain.img");
  ASSERT_EQ(DecryptVolume(path, 0, "pw", 1, sizeKB * 2 - 31, image).slotResult, 0);
  ExpectCleanAndWritable(folder, image, "expandable");
  // Without the flag the same call reserves the space.
  const int32_t fixed = 0;
  // This second creation replaces the sparse file at the same path.
  sizeKB = 8192;
  ASSERT_EQ(CreateNewVolumeQuick(path.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &fixed, 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_GE(Facts(path).allocated, sizeKB * 1024);
}

TEST(CreateContainer, EveryStatusOfTheSetUpLeavesNoFile) {
  TempFolder folder;
  const std::string path = folder.File("refused.twly");
  const std::string p100(100, 'p');
  const std::string p101(101, 'p');
  const int32_t one = 1;
  const int32_t zero = 0;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
  };
  // Builds a case that calls QuickDetached. pw is captured as a pointer, so the strings it points
  // to, such as p101, must outlive cases.
  auto quick = [&](const char* pw, uint64_t kb, int32_t cipher) {
    return [=, &path] { return QuickDetached(path, pw, kb, cipher); };
  };
  // The size cases mark the bounds: 63 KB is refused while 64 KB passes, and 2^31 KB + 1 is
  // refused while 2^31 KB is accepted in a later test. 2^54 + 64 KB is 2^64 + 65536 bytes, which
  // would wrap to a valid-looking 64 KB in 64-bit arithmetic. Passwords of 0 and 101 bytes are
  // refused.
  const Case cases[] = {
      {"null path",
       [] {
         uint64_t kb = 64;
         return CreateNewVolumeQuickDetached(nullptr, "pw", &kb, nullptr, TWL_CIPHER_AES256_XTS, 0,
                                             0, 0, 0, 0, 0);
       },
       90},
      {"null password",
       [&] {
         uint64_t kb = 64;
         return CreateNewVolumeQuickDetached(path.c_str(), nullptr, &kb, nullptr,
                                             TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0);
       },
       90},
      {"null size",
       [&] {
         return CreateNewVolumeQuickDetached(path.c_str(), "pw", nullptr, nullptr,
                                             TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0);
       },
       90},
      {"null size, full",
       [&] {
         return CreateNewVolume(path.c_str(), "pw", nullptr, nullptr, TWL_CIPHER_AES256_XTS, 0, 0,
                                0, 0, 0, 0);
       },
       90},
      {"null expandable",
       [&] {
         uint64_t kb = 64;
         return CreateNewVolumeQuick(path.c_str(), "pw", &kb, nullptr, TWL_CIPHER_AES256_XTS,
                                     nullptr, 0, 0, 0, 0, 0, 0);
       },
       90},
      {"null path, quick",
       [&] {
         uint64_t kb = 64;
         return CreateNewVolumeQuick(nullptr, "pw", &kb, nullptr, TWL_CIPHER_AES256_XTS, &zero, 0,
                                     0, 0, 0, 0, 0);
       },
       90},
      {"expandable partition",
       [&] {
         uint64_t kb = 64;
         // With expandable set, the sparse-file check decides these two cases, and both expect
         // 8100.
         return CreateNewVolumeQuick("\\Device\\Harddisk0\\Partition1", "pw", &kb, nullptr,
                                     TWL_CIPHER_AES256_XTS, &one, 0, 0, 0, 0, 0, 0);
       },
       8100},
      {"expandable in a missing folder",
       [&] {
         uint64_t kb = 64;
         const std::string p = folder.File("none/x.twly");
         return CreateNewVolumeQuick(p.c_str(), "pw", &kb, nullptr, TWL_CIPHER_AES256_XTS, &one, 0,
                                     0, 0, 0, 0, 0);
       },
       8100},
      {"hidden password without size",
       [&] {
         // The size pointer is not null but the size is zero, which gets past CreateHidden's null
         // check.
         uint64_t kb = 0;
         return CreateHiddenVolume(path.c_str(), "pw", "hidden", &kb, nullptr, 0, 0, 0, 0, 0, 0);
       },
       93},
      {"hidden size without password",
       [&] {
         uint64_t kb = 1024;
         return CreateHiddenVolume(path.c_str(), "pw", nullptr, &kb, nullptr, 0, 0, 0, 0, 0, 0);
       },
       93},
      {"hidden password too long",
       [&] {
         uint64_t kb = 1024;
         return CreateHiddenVolume(path.c_str(), "pw", p101.c_str(), &kb, nullptr, 0, 0, 0, 0, 0,
                                   0);
       },
       53},
      {"null hidden size",
       [&] {
         return CreateHiddenVolume(path.c_str(), "pw", "h", nullptr, nullptr, 0, 0, 0, 0, 0, 0);
       },
       90},
      {"empty password", quick("", 64, TWL_CIPHER_AES256_XTS), 53},
      {"password of 101", quick(p101.c_str(), 64, TWL_CIPHER_AES256_XTS), 53},
      {"cipher 33", quick("pw", 64, crypto::CIPHER_AES_TWEAK), 92},
      {"cipher 110", quick("pw", 64, crypto::CIPHER_AES_BLOWFISH), 92},
      {"63 KB", quick("pw", 63, TWL_CIPHER_AES256_XTS), 51},
      {"2 TB and 1 KB", quick("pw", (uint64_t{1} << 31) + 1, TWL_CIPHER_AES256_XTS), 51},
      {"a size that wraps past 2^64 bytes",
       quick("pw", (uint64_t{1} << 54) + 64, TWL_CIPHER_AES256_XTS), 51},
      {"zero size", quick("pw", 0, TWL_CIPHER_AES256_XTS), 51},
      {"raw device without a driver",
       [] {
         // With no driver reachable, the raw-device and hidden-volume cases both expect 17.
         return CreateNewRawDevice("\\Device\\Harddisk0\\Partition1", "pw", nullptr,
                                   TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0);
       },
       17},
      {"hidden volume without a driver",
       [&] {
         uint64_t kb = 1024;
         return CreateHiddenVolume(path.c_str(), "pw", "h", &kb, nullptr, 0, 0, 0, 0, 0, 0);
       },
       17},
  };
  // No driver answers in this private runtime folder.
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.what;
    // No refused call may leave a file at the target, whatever its status.
    EXPECT_FALSE(Facts(path).exists) << c.what;
  }
  // 100 bytes is accepted, against the refused 101.
  EXPECT_EQ(QuickDetached(path, p100.c_str(), 64), 0) << "a password of 100 is accepted";
}

TEST(CreateContainer, LargestSizeIsAcceptedAsAnExpandableFile) {
  TempFolder folder;
  const std::string path = folder.File("huge.twly");
  // 2^31 KB, which is 2 TiB.
  uint64_t sizeKB = uint64_t{1} << 31;
  const int32_t expandable = 1;
  ProgressLog log;
  log.stopAtCall = 1;  // the set-up and the target passed once progress is reported
  g_log = &log;
  EXPECT_EQ(CreateNewVolumeQuick(path.c_str(), "pw", &sizeKB, Record, TWL_CIPHER_AES256_XTS,
                                 &expandable, 0, 0, 0, 0, 0, 0),
            100);
  g_log = nullptr;
  // Even though the run was stopped, the file has the full 2 TiB size.
  EXPECT_EQ(Facts(path).size, sizeKB * 1024);
}

TEST(CreateContainer, CallbackAskingToStopGives100) {
  TempFolder folder;
  ProgressLog log;
  // Stopping at the fifth report ends the run with status 100, and no report follows it.
  log.stopAtCall = 5;
  g_log = &log;
  EXPECT_EQ(QuickDetached(folder.File("c.twly"), "pw", 4096), 100);
  g_log = nullptr;
  EXPECT_EQ(log.calls.size(), 5u);
}

TEST(CreateContainer, StalePoolGives7600) {
  TempFolder folder;
  // With the pool stopped, creation fails with 7600; once the pool is started again, the same call
  // succeeds.
  crypto::StopRandomPool();
  EXPECT_EQ(QuickDetached(folder.File("s.twly"), "pw", 64), 7600);
  ASSERT_EQ(crypto::StartRandomPool(), 0);
  EXPECT_EQ(QuickDetached(folder.File("s.twly"), "pw", 64), 0);
}

TEST(CreateContainer, ReplacesOnlyAnUnlockedRegularFile) {
  TempFolder folder;
  const std::string dir = folder.File("folder");
  mkdir(dir.c_str(), 0700);
  const std::string fifo = folder.File("fifo");
  mkfifo(fifo.c_str(), 0600);
  const std::string open = folder.File("open.twly");
  std::ofstream(open) << "a container in use";
  // A shared flock held on an open descriptor marks the file as in use.
  const int holder = ::open(open.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  // A directory, a FIFO, a device node and a locked file are each refused with 1, and their mode
  // and size must not change.
  for (const std::string& target : {dir, fifo, std::string("/dev/null"), open}) {
    const FileFacts before = Facts(target);
    EXPECT_EQ(QuickDetached(target, "pw", 64), 1) << target;
    const FileFacts after = Facts(target);
    EXPECT_EQ(after.mode, before.mode) << target;
    EXPECT_EQ(after.size, before.size) << target;
  }
  close(holder);
  const std::string old = folder.File("old.twly");
  std::ofstream(old) << std::string(200000, 'o');
  // An unlocked regular file is replaced: the 200000-byte file becomes exactly 65536 bytes and
  // opens as a container.
  ASSERT_EQ(QuickDetached(old, "pw", 64), 0);
  EXPECT_EQ(Facts(old).size, 65536u);
  EXPECT_EQ(DecryptVolume(old, 0, "pw", 1, 97, folder.File("plain.img")).slotResult, 0);
}

TEST(CreateContainer, AFailedCreationLeavesTheOldFileAsItWas) {
  TempFolder folder;
  const std::string path = folder.File("old.twly");
  std::string old(300000, '\0');
  // Because 131 is odd, the pattern repeats only every 256 bytes, so a shifted or partly rewritten
  // copy would not compare equal.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(path, std::ios::binary) << old;
  // 0640 differs from the 0600 a creation sets, so a replaced file would show in the mode.
  chmod(path.c_str(), 0640);
  auto unchanged = [&](const char* what) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), old) << what;
    EXPECT_EQ(Facts(path).mode & 07777, 0640u) << what;
    size_t entries = 0;
    // Exactly one entry means no temporary or partial file was left beside the original.
    for (auto it = std::filesystem::directory_iterator(folder.path());
         it != std::filesystem::directory_iterator(); ++it) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << what << ": nothing left beside it";
  };
  ProgressLog log;
  // The callback stops the 4096 KB run on its third report.
  log.stopAtCall = 3;
  g_log = &log;
  EXPECT_EQ(QuickDetached(path, "pw", 4096), 100);
  g_log = nullptr;
  unchanged("stopped by the callback");
  crypto::StopRandomPool();
  EXPECT_EQ(QuickDetached(path, "pw", 64), 7600);
  ASSERT_EQ(crypto::StartRandomPool(), 0);
  unchanged("no fresh entropy");
  uint64_t sizeKB = 64;
  // Only this successful run replaces the file.
  EXPECT_EQ(CreateNewVolumeQuickDetached(path.c_str(), "pw", &sizeKB, Record, TWL_CIPHER_AES256_XTS,
                                         0, 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(Facts(path).size, 65536u);
  EXPECT_EQ(Facts(path).mode & 07777, 0600u) << "a new private file";
  EXPECT_EQ(DecryptVolume(path, 0, "pw", 1, 97, folder.File("plain.img")).slotResult, 0);
}

TEST(CreateContainer, TargetsThatAreLinksAreRefused) {
  TempFolder folder;
  const std::string victim = folder.File("victim.bin");
  std::ofstream(victim) << "data of its own";
  const std::string toFile = folder.File("to-file.twly");
  // A link to an existing file.
  ASSERT_EQ(symlink(victim.c_str(), toFile.c_str()), 0);
  const std::string dangling = folder.File("dangling.twly");
  // A dangling link whose target does not exist.
  ASSERT_EQ(symlink(folder.File("made-elsewhere.twly").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(QuickDetached(toFile, "pw", 64), 1);
  EXPECT_EQ(QuickDetached(dangling, "pw", 64), 1);
  // The linked file keeps its 15 bytes and the dangling target is never created, so nothing was
  // written through either link.
  EXPECT_EQ(Facts(victim).size, 15u);
  EXPECT_FALSE(Facts(folder.File("made-elsewhere.twly")).exists);
}

}  // namespace
}  // namespace vesp::creation
