// The container file source over containers that python3-cryptography builds (an
// outside check of the format) from images that mkfs.fat makes.
#include "raw_engine/source/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/testing/container_builder.h"
#include "raw_engine/source/testing/container_recipes.h"
#include "raw_engine/source/testing/test_servers.h"

namespace VespRawDetail {
namespace {

using VespRawDetail::testing::MakeXtsContainer;
using VespRawDetail::testing::ReadWholeFile;
using VespRawDetail::testing::RunProgram;
using VespRawDetail::testing::TempDir;
using VespRawDetail::testing::WriteWholeFile;

// Every container in these tests is built from this one pattern image, so each can be checked
// against plain_.
constexpr uint32_t kImageSectors = 2048;  // 1 MiB

class FileSourceTest : public ::testing::Test {
 protected:
  // The plain image is built once per suite, and the containers below are made from its file.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    plain_ = new std::vector<uint8_t>(
        VespRawDetail::testing::MakePatternImage(*dir_ / "plain.img", kImageSectors));
    ASSERT_EQ(plain_->size(), kImageSectors * 512u);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete dir_;
  }

  // Each container is written into the shared temporary folder, and a failed build is reported
  // under its file name.
  static std::string Make(const std::string& name, std::vector<std::string> options,
                          const std::string& pw = "pw") {
    const std::string out = *dir_ / name;
    EXPECT_TRUE(MakeXtsContainer(*dir_ / "plain.img", out, pw, options)) << name;
    return out;
  }

  static void ExpectServesThePlainImage(CVespVolumeFileSource& source) {
    ASSERT_EQ(source.SectorCount(), kImageSectors);
    ASSERT_EQ(source.BytesPerSector(), 512);
    std::vector<uint8_t> got(kImageSectors * 512);
    // The image is read in two runs of 1024 sectors, which also tests multi-sector reads.
    for (uint32_t s = 0; s < kImageSectors; s += 1024) {
      ASSERT_TRUE(source.ReadSectors(s, 1024, got.data() + s * 512)) << s;
    }
    EXPECT_TRUE(got == *plain_);
    std::vector<uint8_t> one(512);
    // A single-sector read at the last valid sector checks the top edge of the range.
    ASSERT_TRUE(source.ReadSectors(kImageSectors - 1, 1, one.data()));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), plain_->end() - 512));
  }

  static TempDir* dir_;
  static std::vector<uint8_t>* plain_;
};
// These statics live for the whole suite, from SetUpTestSuite to TearDownTestSuite.
TempDir* FileSourceTest::dir_ = nullptr;
std::vector<uint8_t>* FileSourceTest::plain_ = nullptr;

TEST_F(FileSourceTest, OpensTheSlotThePasswordFitsAndRefusesReadOnlySlotsForWriting) {
  struct Case {
    const char* name;
    std::vector<std::string> build;
    const char* password;
    bool readOnly;
    int32_t error;
    uint16_t slot;
  };
  // Each case builds its own container file, named c0, c1 and so on, so the same slot option can
  // be opened both writable and read-only.
  const Case cases[] = {
      {"slot 1", {}, "pw", false, 0, 1},
      {"slot 2 writable", {"--slot", "2"}, "pw", false, 0, 2},
      {"slot 3 writable", {"--slot", "3"}, "pw", false, 40, 0},
      {"slot 3 read-only", {"--slot", "3"}, "pw", true, 0, 3},
      {"slot 4 writable", {"--slot", "4"}, "pw", false, 40, 0},
      {"slot 5 writable", {"--slot", "5"}, "pw", false, 0, 5},
      {"wrong password", {}, "wrong", false, 3, 0},
      {"check value matched by chance", {"--slot", "2", "--decoy-slot", "1"}, "pw", false, 0, 2},
      {"only a block naming another slot", {"--slot", "1", "--slot-byte", "12"}, "pw", true, 3, 0},
      {"glued behind a carrier", {"--glue", "100000"}, "pw", false, 0, 1},
      {"data start from the key block", {"--data-start", "40"}, "pw", false, 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh file per case keeps one case's container and lock away from the next.
    const std::string path = Make("c" + std::to_string(n++) + ".twly", c.build);
    CVespVolumeFileSource source(path.c_str(), c.password, c.readOnly, 0, 0);
    EXPECT_EQ(source.OpenError(), c.error) << c.name;
    EXPECT_EQ(source.IsOpen(), c.error == 0) << c.name;
    // A refused case is only checked for its error code and the closed state.
    if (c.error != 0) continue;
    EXPECT_EQ(source.OpenedSlot(), c.slot) << c.name;
    EXPECT_EQ(source.IsReadOnly(), c.readOnly) << c.name;
    ExpectServesThePlainImage(source);
  }
}

// The carrier is made with the --glue 5000 option, and the container is expected to begin at 8192
// behind it.
TEST_F(FileSourceTest, GluedContainerStartsBehindThePaddedCarrier) {
  const std::string path = Make("glued.twly", {"--glue", "5000"});
  CVespVolumeFileSource source(path.c_str(), "pw", true, 0, 0);
  ASSERT_TRUE(source.IsOpen());
  EXPECT_EQ(source.ContainerStart(), 8192u);
  EXPECT_EQ(source.HeaderVersion(), 6);
}

// Paths that cannot be opened as files give 0, while the two files that open but hold no container
// both give 13.
TEST_F(FileSourceTest, RefusesWhatIsNoContainerOrCannotBeOpened) {
  const std::string noise = *dir_ / "noise.bin";
  // The noise file is 20000 bytes of 0x5A; the tiny one is 700 zero bytes.
  WriteWholeFile(noise, std::vector<uint8_t>(20000, 0x5A));
  const std::string tiny = *dir_ / "tiny.bin";
  WriteWholeFile(tiny, std::vector<uint8_t>(700, 0));
  const std::string fifo = *dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = Make("good.twly", {});
  const std::string longPassword(101, 'p');
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    int32_t error;
    bool open;
  };
  const Case cases[] = {
      {"missing file", *dir_ / "missing.twly", "pw", 0, false},
      {"a folder", dir_->Path(), "pw", 0, false},
      {"a FIFO", fifo, "pw", 0, false},
      {"no signature anywhere", noise, "pw", 13, false},
      {"shorter than a trailer", tiny, "pw", 13, false},
      {"password over 100 bytes", good, longPassword, 3, false},
      // Without a password the signature sector is taken as the boot sector: it opens,
      // but it says 0 bytes per sector and serves nothing.
      {"empty password", good, "", 0, true},
  };
  for (const auto& c : cases) {
    CVespVolumeFileSource source(c.path.c_str(), c.password.c_str(), true, 0, 0);
    EXPECT_EQ(source.OpenError(), c.error) << c.name;
    EXPECT_EQ(source.IsOpen(), c.open) << c.name;
    std::vector<uint8_t> sector(512);
    // ReadSectors must fail in every case, including the empty password case that does open.
    EXPECT_FALSE(source.ReadSectors(0, 1, sector.data())) << c.name;
  }
}

TEST_F(FileSourceTest, APasswordOfTheLongestLengthOpensAndOneByteMoreIsWrong) {
  const std::string longest(100, 'L');
  const std::string path = Make("longest.twly", {}, longest);
  // Each byte of the path is widened to one UTF-16 unit, which gives the same name only when the
  // bytes are ASCII.
  const std::u16string path16(path.begin(), path.end());  // the temporary folder's name is ASCII
  {
    CVespVolumeFileSource source(path.c_str(), longest.c_str(), true, 0, 0);
    EXPECT_EQ(source.OpenError(), 0);
    ExpectServesThePlainImage(source);
  }
  {
    const std::u16string longest16(100, u'L');
    CVespVolumeFileSource source(path16.c_str(), longest16.c_str(), true, 0, 0);
    EXPECT_EQ(source.OpenError(), 0);
    EXPECT_TRUE(source.IsOpen());
  }
  // Passwords one byte longer and more get the same code as the wrong-password case, in both the
  // 8-bit and UTF-16 forms.
  for (const size_t length : {101u, 102u, 400u}) {
    const std::string over(length, 'L');
    CVespVolumeFileSource source(path.c_str(), over.c_str(), true, 0, 0);
    EXPECT_EQ(source.OpenError(), 3) << length;
    EXPECT_FALSE(source.IsOpen()) << length;
    const std::u16string over16(length, u'L');
    CVespVolumeFileSource wide(path16.c_str(), over16.c_str(), true, 0, 0);
    EXPECT_EQ(wide.OpenError(), 3) << length;
  }
}

TEST_F(FileSourceTest, ABootSectorThatDoesNotSay512BytesIsRefused) {
  const std::string image = *dir_ / "big-sectors.img";
  // mkfs.fat with -S 1024 makes a FAT image with 1024-byte logical sectors, so its boot sector
  // does not say 512.
  ASSERT_EQ(RunProgram({"/sbin/mkfs.fat", "-C", "-S", "1024", image, "2048"}), 0);
  const std::string out = *dir_ / "big-sectors.twly";
  ASSERT_TRUE(MakeXtsContainer(image, out, "pw"));
  CVespVolumeFileSource source(out.c_str(), "pw", true, 0, 0);
  EXPECT_EQ(source.OpenError(), 11);
  EXPECT_FALSE(source.IsOpen());
}

TEST_F(FileSourceTest, HoldsTheFileExclusivelyWhileOpen) {
  const std::string path = Make("locked.twly", {});
  {
    // The first source is writable and holds the exclusive lock for the length of this block.
    CVespVolumeFileSource first(path.c_str(), "pw", false, 0, 0);
    ASSERT_TRUE(first.IsOpen());
    // Even a read-only open is refused, because the lock is exclusive whatever the mode.
    CVespVolumeFileSource second(path.c_str(), "pw", true, 0, 0);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.OpenError(), kOpenInUse) << "the refusal says the file is held";
  }
  // Both sources have been destroyed, so their descriptors and the lock are released and a new
  // open succeeds.
  CVespVolumeFileSource again(path.c_str(), "pw", false, 0, 0);
  EXPECT_TRUE(again.IsOpen());
}

TEST_F(FileSourceTest, ChecksRangesInSixtyFourBitsAndWritesOnlyWhenWritable) {
  const std::string path = Make("ranges.twly", {});
  std::vector<uint8_t> buffer(4 * 512, 0);
  {
    CVespVolumeFileSource ro(path.c_str(), "pw", true, 0, 0);
    ASSERT_TRUE(ro.IsOpen());
    EXPECT_TRUE(ro.ReadSectors(kImageSectors - 2, 2, buffer.data()));
    EXPECT_FALSE(ro.ReadSectors(kImageSectors - 2, 3, buffer.data()));
    // In 64 bits the end is 4294967297, far past 2048, so the read is refused.
    EXPECT_FALSE(ro.ReadSectors(0xFFFFFFFFu, 2, buffer.data()));  // wraps in 32 bits
    EXPECT_FALSE(ro.WriteSectors(10, 1, buffer.data()));
  }
  const auto before = ReadWholeFile(path);
  {
    CVespVolumeFileSource rw(path.c_str(), "pw", false, 0, 0);
    ASSERT_TRUE(rw.IsOpen());
    EXPECT_FALSE(rw.WriteSectors(0xFFFFFFFFu, 2, buffer.data()));
    // This run ends one sector past the volume, so it is refused.
    EXPECT_FALSE(rw.WriteSectors(kImageSectors - 1, 2, buffer.data()));
    EXPECT_TRUE(ReadWholeFile(path) == before);  // refused writes touch nothing

    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i ^ 0xA5);
    const auto copy = buffer;
    ASSERT_TRUE(rw.WriteSectors(300, 4, buffer.data()));
    EXPECT_TRUE(buffer == copy);  // the caller's buffer never holds cipher text
  }
  const auto after = ReadWholeFile(path);
  // The sectors are stored encrypted at header + 300 sectors.
  EXPECT_FALSE(std::equal(buffer.begin(), buffer.end(), after.begin() + 5632 + 300 * 512));
  CVespVolumeFileSource reopened(path.c_str(), "pw", true, 0, 0);
  std::vector<uint8_t> back(4 * 512);
  ASSERT_TRUE(reopened.ReadSectors(300, 4, back.data()));
  EXPECT_TRUE(back == buffer);
}

// A sector whose other blocks the file already holds may be written in part: the file
// must then hold exactly what writing the whole sector gives, in every sector mode; a part that is
// not whole blocks inside the sector is refused untouched.
TEST_F(FileSourceTest, WritingPartOfASectorLeavesTheFileAsWritingItWhole) {
  const struct {
    const char* name;
    int32_t version, cipher;
  } modes[] = {{"xts", 6, VESP_CIPHER_AES_XTS},
               {"lrw128", 6, VESP_CIPHER_AES},
               {"lrw64", 6, VESP_CIPHER_BLOWFISH},
               {"chained", 4, VESP_CIPHER_AES},
               {"chained-bf", 4, VESP_CIPHER_BLOWFISH}};
  const struct {
    uint32_t offset, length;
    bool ok;
  } parts[] = {{48, 32, true}, {0, 512, true}, {496, 16, true},  {0, 16, true},
               {8, 16, false}, {16, 8, false}, {496, 32, false}, {512, 16, false}};
  // Sector 300 lies well inside the 2048-sector image.
  constexpr uint32_t kSector = 300;
  for (const auto& m : modes) {
    vesp::testing::ContainerRecipe recipe;
    recipe.version = m.version;
    recipe.cipherCode = m.cipher;
    recipe.passwords = {{1, "pw", 0}};
    const std::string original = *dir_ / (std::string(m.name) + ".twly");
    std::string error;
    ASSERT_TRUE(vesp::testing::MakeContainer(recipe, *dir_ / "plain.img", original, &error))
        << m.name << ": " << error;
    std::vector<uint8_t> before(512), after(512);
    for (size_t i = 0; i < 512; ++i) before[i] = uint8_t(i * 7 + 1);
    for (const auto& p : parts) {
      after = before;
      // The i < 512 bound keeps refused parts that run past the sector inside the 512-byte buffer.
      for (uint32_t i = p.offset; i < p.offset + p.length && i < 512; ++i) after[i] ^= 0x5A;
      const std::string inPart = original + ".part", whole = original + ".whole";
      // The two copies start out identical, so any difference at the end comes from the two ways
      // of writing.
      WriteWholeFile(inPart, ReadWholeFile(original));
      WriteWholeFile(whole, ReadWholeFile(original));
      {
        CVespVolumeFileSource a(inPart.c_str(), "pw", false, 0, 0);
        // The two sources open different files, so neither one's lock stops the other.
        CVespVolumeFileSource b(whole.c_str(), "pw", false, 0, 0);
        ASSERT_TRUE(a.IsOpen() && b.IsOpen()) << m.name;
        // Writing "before" first makes the file hold the rest of the sector, which WriteSectorPart
        // relies on.
        ASSERT_TRUE(a.WriteSectors(kSector, 1, before.data())) << m.name;
        // For a refused part, b rewrites "before", so its file is what an untouched a should hold.
        ASSERT_TRUE(b.WriteSectors(kSector, 1, (p.ok ? after : before).data())) << m.name;
        // held is the file after the whole-sector write, used to show a refused part changes
        // nothing.
        const auto held = ReadWholeFile(inPart);
        EXPECT_EQ(a.WriteSectorPart(kSector, p.offset, p.length, after.data()), p.ok)
            << m.name << " " << p.offset << "+" << p.length;
        if (!p.ok) {
          EXPECT_TRUE(ReadWholeFile(inPart) == held) << m.name;
        }
        std::vector<uint8_t> back(512);
        ASSERT_TRUE(a.ReadSectors(kSector, 1, back.data()));
        EXPECT_TRUE(back == (p.ok ? after : before)) << m.name << " " << p.offset;
      }
      EXPECT_TRUE(ReadWholeFile(inPart) == ReadWholeFile(whole))
          << m.name << " " << p.offset << "+" << p.length;
    }
  }
  // A read-only source writes nothing, in part or whole.
  const std::string path = *dir_ / "xts.twly";
  // xts.twly is the file built for the first mode in the loop above.
  CVespVolumeFileSource ro(path.c_str(), "pw", true, 0, 0);
  ASSERT_TRUE(ro.IsOpen());
  const std::vector<uint8_t> bytes(512, 1);
  EXPECT_FALSE(ro.WriteSectorPart(kSector, 0, 16, bytes.data()));
}

TEST_F(FileSourceTest, ReadsSectorsBeyondFourGiBAtTheRightPlace) {
  // A data start of 9 GiB: the gap is a hole, the volume lies past 2^32 bytes.
  const std::string path = Make("far.twly", {"--data-start", std::to_string((9ull << 30) / 512)});
  CVespVolumeFileSource source(path.c_str(), "pw", false, 0, 0);
  ASSERT_TRUE(source.IsOpen());
  ExpectServesThePlainImage(source);
  std::vector<uint8_t> sector(512, 0x42);
  // Writing the last sector checks that writes reach the far position as well as reads.
  ASSERT_TRUE(source.WriteSectors(kImageSectors - 1, 1, sector.data()));
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(source.ReadSectors(kImageSectors - 1, 1, back.data()));
  EXPECT_TRUE(back == sector);
}

// Reads follow links; a write goes through a link only when the caller or root made it,
// wherever on the path it lies. A refused name is a file that could not be opened (0).
TEST_F(FileSourceTest, WritesGoThroughNobodyElsesLinks) {
  // Only root can give a link to another user with lchown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  constexpr uid_t kOther = 65533;
  const std::string folder = *dir_ / "linked";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string container = Make("linked/c.twly", {});
  const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    const std::string at = *dir_ / name;
    EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0);
    // lchown changes the owner of the link itself, not of its target.
    EXPECT_EQ(lchown(at.c_str(), owner, owner), 0);
    return at;
  };
  struct Case {
    const char* name;
    std::string path;
    bool writableOpens;
  };
  const Case cases[] = {
      {"root's link", link(container, "root-link.twly", 0), true},
      {"a third user's link at the end", link(container, "other-link.twly", kOther), false},
      {"a third user's link to the folder", link(folder, "other-folder", kOther) + "/c.twly",
       false},
  };
  // The reader's scope ends before the writer opens, so its lock does not cause the writer's
  // refusal.
  for (const Case& c : cases) {
    {
      CVespVolumeFileSource reader(c.path.c_str(), "pw", true, 0, 0);
      EXPECT_TRUE(reader.IsOpen()) << c.name;
    }
    CVespVolumeFileSource writer(c.path.c_str(), "pw", false, 0, 0);
    EXPECT_EQ(writer.IsOpen(), c.writableOpens) << c.name;
    // A refused link still reports 0, like any file that could not be opened.
    EXPECT_EQ(writer.OpenError(), 0) << c.name;
  }
}

// Whether the process sleeps in its open of a FIFO (an open that wakes it makes it
// runnable before that open returns, so a look right after it tells).
bool SleepsInOpen(pid_t pid) {
  // The first three fields of /proc/<pid>/stat are the pid, the command name and the state letter.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  stat >> pidText >> name >> state;
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  // The first number in /proc/<pid>/syscall is the system call the process is blocked in.
  syscall >> number;
  return state == "S" && (number == SYS_openat || number == SYS_open);
}

// What is no container file is looked at, never opened: a writer waiting at a FIFO for
// its other end stays waiting through a writable open of the FIFO.
TEST_F(FileSourceTest, AFifoIsNeverOpened) {
  const std::string fifo = *dir_ / "waiting-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child blocks in its open until some process opens the FIFO for reading, then exits 0.
  if (child == 0) _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  bool waiting = false;
  // The test polls for up to 20000 tries at 1 ms each, about 20 seconds, until the child is seen
  // asleep in open.
  for (int tries = 0; tries < 20000 && !waiting; ++tries) {
    waiting = SleepsInOpen(child);
    if (!waiting) usleep(1000);
  }
  EXPECT_TRUE(waiting);
  {
    // A writable source would open the FIFO for reading if it opened it at all, which would wake
    // the child.
    CVespVolumeFileSource source(fifo.c_str(), "pw", false, 0, 0);
    EXPECT_FALSE(source.IsOpen());
    EXPECT_EQ(source.OpenError(), 0);
  }
  EXPECT_TRUE(SleepsInOpen(child)) << "the open released the FIFO's writer";
  // A non-blocking read end releases the child so it can exit and be reaped.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(reader, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (reader >= 0) close(reader);
  // Exit status 0 shows the child's own open succeeded once the reader appeared.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileSourceTest, Utf16FormNarrowsThePasswordAndConvertsThePath) {
  const std::string path = Make("utf16-\xC3\xA4.twly", {},
                                "Gr\xC3\xB6\xC3\x9F"
                                "e");
  // The builder stores the password as Windows-1252 bytes 47 72 F6 DF 65; the UTF-16
  // form narrows to exactly those.
  const std::u16string password = u"Gr\u00F6\u00DFe";
  std::u16string wpath;
  // Each byte of the folder path becomes one UTF-16 unit, then U+00E4 is appended, so the
  // constructor must convert the path to the UTF-8 name Make used.
  for (char c : dir_->Path() + "/utf16-") wpath.push_back(static_cast<unsigned char>(c));
  wpath += u"\u00E4.twly";
  CVespVolumeFileSource source(wpath.c_str(), password.c_str(), true, 0, 0);
  EXPECT_EQ(source.OpenError(), 0);
  EXPECT_TRUE(source.IsOpen());
}

}  // namespace
}  // namespace VespRawDetail
