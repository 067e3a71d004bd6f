// mount_bench: a container mounted through the stand-in against gocryptfs (an encrypting
// FUSE file system users pick instead), and securefs where it is installed, all on the
// same tmpfs, in the same run.
//
//   mount_bench [--keep] [--small | --folders]
//   (needs root or a user who may mount FUSE, gocryptfs and fio)
//
// Measures a sequential write and read of a 256 MiB file, copying 2000 files of 4 KiB in
// and out, and random 4 KiB reads and writes (fio, 20 s each), each through every mount
// (reads after a fresh mount, so that no page cache helps), prints each ratio with its
// goal, and checks that `cp -r` from the mount gives the files that went in, byte for
// byte. With --small only the rows of small files and folders are measured (the big file
// and fio are left out), with --folders only the rows of many files in one folder and the
// tar tree, with --deletes only the rows of deleting in a big folder and of a folder under
// churn, for quick turns while working on them.
//
// The rows of deleting and churn run both file systems in 3 rounds, the order of the two
// alternating from round to round, and print the median of each side with the ratio; a
// reference whose rounds lie far apart is called out, as its ratio then says little. The
// bench and everything it starts (the driver, gocryptfs, fio, tar) run pinned to the same
// CPUs: the last two this process may use, or those of --cpus=LIST (e.g. --cpus=2,3).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/bounded_programs.h"
#include "platform/whole_io.h"

extern char** environ;

namespace {

constexpr size_t kBigBytes = 256u << 20;
constexpr size_t kChunk = 1u << 20;
constexpr int kSmallFiles = 2000;
constexpr size_t kSmallBytes = 4096;
constexpr int kRounds = 3;
constexpr int kFioSeconds = 20;
const char kPassword[] = "bench password";

using Clock = std::chrono::steady_clock;

// Undoes the mounts and ends the driver when a step fails half-way.
std::function<void()> g_cleanUp = [] {};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mount_bench: %s\n", what);
  g_cleanUp();
  std::exit(1);
}

// Benchmark steps may take minutes; a hung one still ends.
int Run(std::vector<std::string> words, int seconds = 600, std::string* output = nullptr) {
  return vesp::driver::testing::RunBounded(std::move(words), seconds, output);
}

std::string Tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string ProgramFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One chunk at a time, as a program copying a file would write.
  bool written = true;
  for (size_t done = 0; written && done < size; done += kChunk) {
    written = vesp::platform::WriteFully(fd, data + done, std::min(kChunk, size - done));
  }
  return close(fd) == 0 && written;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out, size_t chunk = kChunk) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read straight into the caller's buffer, so that only the file system is measured.
  size_t done = 0;
  ssize_t n = 0;
  do {
    if (out.size() < done + chunk) out.resize(done + chunk);
    n = vesp::platform::ReadUpTo(fd, out.data() + done, chunk);
    if (n > 0) done += static_cast<size_t>(n);
  } while (n == static_cast<ssize_t>(chunk));
  close(fd);
  out.resize(done);
  return n >= 0;
}

double Seconds(const std::function<bool()>& work) {
  Clock::time_point start = Clock::now();
  if (!work()) Fail("a step failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two file systems under test, each able to mount and unmount its folder again.
struct Target {
  std::string name;
  std::string folder;
  std::function<bool()> mount;
  std::function<bool()> unmount;
};

struct Timings {
  double write = 1e9, read = 1e9, smallIn = 1e9, smallOut = 1e9;
  double smallInUntilUnmount = 1e9;        // the 2000 files, and the unmount that follows
  double randomRead = 0, randomWrite = 0;  // operations per second (fio)
};

// Operations per second of fio's random 4 KiB reads or writes (`mode` randread or
// randwrite) on a 128 MiB file in `folder`, for kFioSeconds; 0 when fio fails.
double FioIops(const std::string& folder, const char* mode) {
  std::string output;
  int status = Run({"fio", "--name=random", "--directory=" + folder, "--size=128M", "--bs=4k",
                    std::string("--rw=") + mode, "--ioengine=psync", "--time_based",
                    "--runtime=" + std::to_string(kFioSeconds), "--randrepeat=1", "--minimal"},
                   kFioSeconds * 10, &output);
  if (status != 0) return 0;
  // The terse line: field 8 is the read IOPS, field 49 the write IOPS (1-based).
  std::vector<std::string> fields;
  std::stringstream line(output.substr(0, output.find('\n')));
  for (std::string field; std::getline(line, field, ';');) fields.push_back(field);
  size_t index = std::strcmp(mode, "randread") == 0 ? 7 : 48;
  std::filesystem::remove(folder + "/random.0.0");
  return fields.size() > index ? std::atof(fields[index].c_str()) : 0;
}

Timings Measure(Target& target, const std::vector<uint8_t>& big,
                const std::vector<std::vector<uint8_t>>& small, int round, bool smallOnly) {
  Timings t;
  std::string bigPath = target.folder + "/big" + std::to_string(round) + ".bin";
  std::string smallFolder = target.folder + "/small" + std::to_string(round);
  if (!smallOnly) t.write = Seconds([&] { return WriteWhole(bigPath, big.data(), big.size()); });
  t.smallIn = Seconds([&] {
    if (mkdir(smallFolder.c_str(), 0700) != 0) return false;
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string path = smallFolder + "/file" + std::to_string(i) + ".dat";
      if (!WriteWhole(path, small[static_cast<size_t>(i)].data(), kSmallBytes)) return false;
    }
    return true;
  });
  // A fresh mount: the reads come through the file system, not from the page cache.
  t.smallInUntilUnmount = t.smallIn + Seconds([&] { return target.unmount(); });
  if (!target.mount()) Fail("a file system does not mount again");
  if (!smallOnly) {
    std::vector<uint8_t> back;
    back.reserve(big.size() + kChunk);
    t.read = Seconds([&] { return ReadWhole(bigPath, back); });
    if (back != big) Fail("the big file reads back wrong");
  }
  std::vector<std::vector<uint8_t>> smallBack(kSmallFiles);
  constexpr size_t kSmallChunk = 2 * kSmallBytes;
  for (auto& file : smallBack) file.reserve(kSmallBytes + kSmallChunk);
  t.smallOut = Seconds([&] {
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string path = smallFolder + "/file" + std::to_string(i) + ".dat";
      if (!ReadWhole(path, smallBack[static_cast<size_t>(i)], kSmallChunk)) return false;
    }
    return true;
  });
  if (smallBack != small) Fail("a small file reads back wrong");
  if (round == 0 && !smallOnly) {
    t.randomWrite = FioIops(target.folder, "randwrite");
    t.randomRead = FioIops(target.folder, "randread");
  }
  // Room for the next round; the first round's files stay for the copy check.
  if (round > 0) {
    std::filesystem::remove(bigPath);
    std::filesystem::remove_all(smallFolder);
  }
  return t;
}

// The names of CreateMany: "file<i>.dat" (groups of at most a thousand names whose short
// names share their first six characters), or "file_<5 digits>.txt" (all of them share
// "file_": their short names need numeric tails of one group).
std::string ManyName(int i, bool sharedPrefix) {
  if (!sharedPrefix) return "file" + std::to_string(i) + ".dat";
  char name[32];
  std::snprintf(name, sizeof name, "file_%05d.txt", i);
  return name;
}

// Writes `count` files of 4 KiB into a new folder.
bool CreateMany(const std::string& folder, int count, const std::vector<uint8_t>& bytes,
                bool sharedPrefix = false) {
  if (mkdir(folder.c_str(), 0700) != 0) return false;
  for (int i = 0; i < count; ++i) {
    if (!WriteWhole(folder + "/" + ManyName(i, sharedPrefix), bytes.data(), bytes.size()))
      return false;
  }
  return true;
}

// --- deleting in a big folder, and a folder under churn (rounds, medians)

constexpr int kDeleteFiles = 20000;
constexpr int kDeleteBlock = 2000;
constexpr int kChurnCycles = 30000;
constexpr int kChurnEarly = 100;

// "file_<5 digits>.txt", or names as a camera gives them.
std::string DeleteName(int i, bool camera) {
  char name[40];
  if (camera) {
    std::snprintf(name, sizeof name, "IMG_20240101_%06d.jpg", i);
  } else {
    std::snprintf(name, sizeof name, "file_%05d.txt", i);
  }
  return name;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One round of a side: deleting 20,000 files of each kind of name in the order they were
// made (which is the order a listing gives on FAT), block by block, and churn.
struct DeleteRound {
  double total[2] = {0, 0};  // by kind of name: file_NNNNN, camera
  double first[2] = {0, 0};  // the first 2,000 deletes
  double last[2] = {0, 0};   // the last 2,000
  double churn = 0;          // 30,000 create+delete cycles
  uint64_t sizeEarly = 0;    // the churned folder's size after 100 cycles
  uint64_t sizeLate = 0;     // and after all of them
};

uint64_t FolderSize(const std::string& folder) {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

DeleteRound MeasureDeletes(Target& target, const std::vector<uint8_t>& bytes, int round) {
  DeleteRound r;
  for (int camera = 0; camera < 2; ++camera) {
    const std::string folder =
        target.folder + "/del" + std::to_string(round) + (camera ? "img" : "file");
    if (mkdir(folder.c_str(), 0700) != 0) Fail("cannot make a folder to delete in");
    for (int i = 0; i < kDeleteFiles; ++i) {
      if (!WriteWhole(folder + "/" + DeleteName(i, camera != 0), bytes.data(), bytes.size()))
        Fail("cannot write a file to delete");
    }
    Clock::time_point start = Clock::now(), block = start;
    for (int i = 0; i < kDeleteFiles; ++i) {
      if (unlink((folder + "/" + DeleteName(i, camera != 0)).c_str()) != 0) Fail("a delete failed");
      if ((i + 1) % kDeleteBlock == 0) {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - block).count();
        if (i + 1 == kDeleteBlock) r.first[camera] = seconds;
        if (i + 1 == kDeleteFiles) r.last[camera] = seconds;
        block = now;
      }
    }
    r.total[camera] = std::chrono::duration<double>(Clock::now() - start).count();
    rmdir(folder.c_str());
  }
  // An editor's way of saving: a folder that never holds more than four names, one of them
  // made and removed again and again (long names and 8.3 names in turn).
  const std::string churned = target.folder + "/churn" + std::to_string(round);
  if (mkdir(churned.c_str(), 0700) != 0) Fail("cannot make the churned folder");
  for (int k = 0; k < 3; ++k) {
    if (!WriteWhole(churned + "/kept document " + std::to_string(k) + ".txt", bytes.data(),
                    bytes.size()))
      Fail("cannot write a kept file");
  }
  r.churn = Seconds([&] {
    for (int i = 0; i < kChurnCycles; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, i % 2 == 0 ? "saved document %d.tmp" : "TMP%05d.TMP", i);
      const std::string path = churned + "/" + name;
      if (!WriteWhole(path, bytes.data(), 16) || unlink(path.c_str()) != 0) return false;
      if (i + 1 == kChurnEarly) r.sizeEarly = FolderSize(churned);
    }
    return true;
  });
  r.sizeLate = FolderSize(churned);
  std::filesystem::remove_all(churned);
  return r;
}

// Prints one row of medians: vesp's and gocryptfs's seconds and the ratio of the
// reference's time to vesp's, calling out a reference whose rounds lie far apart.
void PrintMedianRow(const char* what, const std::vector<double>& vesp,
                    const std::vector<double>& reference, const char* goal) {
  const double v = Median(vesp), g = Median(reference);
  std::printf("%s: vesp %.2f s, gocryptfs %.2f s, ratio %.2f (%s); rounds vesp", what, v, g, g / v,
              goal);
  for (double x : vesp) std::printf(" %.2f", x);
  std::printf(", gocryptfs");
  for (double x : reference) std::printf(" %.2f", x);
  std::printf("\n");
  for (double x : reference) {
    if (x > 1.5 * g || x < g / 1.5) {
      std::printf(
          "  NOTE: gocryptfs ran far off its own other rounds here: this ratio says "
          "little\n");
      break;
    }
  }
}

void MeasureAndPrintDeletes(Target& vesp, Target& reference, const std::vector<uint8_t>& bytes) {
  std::vector<DeleteRound> rounds[2];
  Target* sides[2] = {&vesp, &reference};
  for (int round = 0; round < kRounds; ++round) {
    // The side that goes first changes from round to round.
    for (int k = 0; k < 2; ++k) {
      const int which = round % 2 == 0 ? k : 1 - k;
      rounds[which].push_back(MeasureDeletes(*sides[which], bytes, round));
    }
  }
  auto column = [&](int side, auto field) {
    std::vector<double> values;
    for (const DeleteRound& r : rounds[side]) values.push_back(field(r));
    return values;
  };
  for (int camera = 0; camera < 2; ++camera) {
    const std::string kind = camera ? "IMG_20240101_NNNNNN.jpg" : "file_NNNNN.txt";
    const std::string row = "deleting 20000 " + kind + " in one folder";
    PrintMedianRow(row.c_str(), column(0, [&](const DeleteRound& r) { return r.total[camera]; }),
                   column(1, [&](const DeleteRound& r) { return r.total[camera]; }), "goal >= 1.0");
    // Wherever an entry lies, deleting it costs the same.
    const std::vector<double> first =
        column(0, [&](const DeleteRound& r) { return r.first[camera]; });
    const std::vector<double> last =
        column(0, [&](const DeleteRound& r) { return r.last[camera]; });
    const std::vector<double> refFirst =
        column(1, [&](const DeleteRound& r) { return r.first[camera]; });
    const std::vector<double> refLast =
        column(1, [&](const DeleteRound& r) { return r.last[camera]; });
    std::printf(
        "  last vs first 2000 of those deletes: vesp %.2f s vs %.2f s, %.2fx (goal <= 1.5x); "
        "gocryptfs %.2f s vs %.2f s, %.2fx\n",
        Median(last), Median(first), Median(last) / Median(first), Median(refLast),
        Median(refFirst), Median(refLast) / Median(refFirst));
  }
  PrintMedianRow("30000 create+delete cycles in a folder of 4 names",
                 column(0, [](const DeleteRound& r) { return r.churn; }),
                 column(1, [](const DeleteRound& r) { return r.churn; }), "no goal");
  std::vector<double> early = column(0, [](const DeleteRound& r) { return double(r.sizeEarly); });
  std::vector<double> late = column(0, [](const DeleteRound& r) { return double(r.sizeLate); });
  std::printf(
      "  vesp folder size after 100 cycles %.0f bytes, after 30000 %.0f bytes, %.2fx (goal <= "
      "2x)\n",
      Median(early), Median(late), Median(late) / std::max(1.0, Median(early)));
}

// Pins this process, and so everything it starts, to `list` (e.g. "2,3"), or to the last
// two CPUs it may use.
void PinCpus(const char* list) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  if (list != nullptr) {
    std::stringstream cpus(list);
    for (std::string cpu; std::getline(cpus, cpu, ',');) CPU_SET(std::atoi(cpu.c_str()), &pinned);
  } else {
    int taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
  }
  if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
    std::fprintf(stderr, "mount_bench: cannot pin to the CPUs asked for\n");
    std::exit(1);
  }
  std::printf("pinned to CPUs");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &pinned)) std::printf(" %d", cpu);
  }
  std::printf("\n");
}

// Many files in one folder and a real tree of sources, after the rounds.
struct Folders {
  double create2000 = 0, create8000 = 0, create20000 = 0, untar = 0;
  // The same with names that share one prefix.
  double prefix2000 = 0, prefix8000 = 0, prefix20000 = 0;
};

Folders MeasureFolders(Target& target, const std::vector<uint8_t>& bytes,
                       const std::string& archive) {
  Folders f;
  f.create2000 = Seconds([&] { return CreateMany(target.folder + "/many2000", 2000, bytes); });
  f.create8000 = Seconds([&] { return CreateMany(target.folder + "/many8000", 8000, bytes); });
  f.create20000 = Seconds([&] { return CreateMany(target.folder + "/many20000", 20000, bytes); });
  f.prefix2000 =
      Seconds([&] { return CreateMany(target.folder + "/prefix2000", 2000, bytes, true); });
  f.prefix8000 =
      Seconds([&] { return CreateMany(target.folder + "/prefix8000", 8000, bytes, true); });
  f.prefix20000 =
      Seconds([&] { return CreateMany(target.folder + "/prefix20000", 20000, bytes, true); });
  std::string into = target.folder + "/untar";
  std::filesystem::create_directories(into);
  f.untar = Seconds([&] {
    return Run({"tar", "-xf", archive, "-C", into, "--no-same-owner", "--no-same-permissions"}) ==
           0;
  });
  std::filesystem::remove_all(target.folder + "/many2000");
  std::filesystem::remove_all(target.folder + "/many8000");
  std::filesystem::remove_all(target.folder + "/many20000");
  for (const char* name : {"/prefix2000", "/prefix8000", "/prefix20000"})
    std::filesystem::remove_all(target.folder + name);
  std::filesystem::remove_all(into);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false, smallOnly = false, foldersOnly = false, deletesOnly = false;
  const char* cpus = nullptr;
  for (int i = 1; i < argc; ++i) {
    keep = keep || std::strcmp(argv[i], "--keep") == 0;
    foldersOnly = foldersOnly || std::strcmp(argv[i], "--folders") == 0;
    deletesOnly = deletesOnly || std::strcmp(argv[i], "--deletes") == 0;
    smallOnly = smallOnly || foldersOnly || deletesOnly || std::strcmp(argv[i], "--small") == 0;
    if (std::strncmp(argv[i], "--cpus=", 7) == 0) cpus = argv[i] + 7;
  }
  PinCpus(cpus);
  if (access("/dev/fuse", R_OK | W_OK) != 0 || Run({"gocryptfs", "-version"}) != 0 ||
      Run({"fio", "--version"}) != 0) {
    std::fprintf(stderr, "mount_bench: needs /dev/fuse, gocryptfs and fio\n");
    return 1;
  }
  const bool withSecurefs = Run({"securefs", "version"}) == 0;
  char pattern[] = "/dev/shm/vesp-mount-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string root = pattern;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  std::filesystem::create_directories(root + "/vesp");
  chmod((root + "/vesp").c_str(), 0700);

  // The container: a 700 MiB FAT32 volume encrypted with AES-XTS.
  std::string image = root + "/plain.img";
  std::string container = root + "/drive.twly";
  if (Run({Tool("mkfs.fat"), "-C", "-F", "32", image, std::to_string(700 * 1024)}) != 0 ||
      Run({ProgramFolder() + "/twl_make_container", "make", image, container, "--cipher",
           std::to_string(TWL_CIPHER_AES256_XTS), "--password", kPassword}) != 0) {
    std::fprintf(stderr, "mount_bench: cannot make the container\n");
    return 1;
  }
  std::filesystem::remove(image);

  pid_t driver = -1;
  std::string program = ProgramFolder() + "/twldriver";
  std::vector<char*> driverArgv = {program.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&driver, program.c_str(), &quiet, nullptr, driverArgv.data(), environ) != 0)
    return 1;
  posix_spawn_file_actions_destroy(&quiet);
  for (int i = 0; i < 200 && !std::filesystem::exists(root + "/vesp/TarnwillowX"); ++i)
    usleep(20000);

  Target vesp{"vesp", root + "/vesp/B",
              [&] {
                const int32_t option = 0;
                return MountFixed("B", container.c_str(), &option, kPassword) == 0;
              },
              [&] {
                const int32_t force = 0;
                return UnMount("B", &force) == 0;
              }};
  std::string cipherFolder = root + "/gocryptfs.cipher";
  std::string plainFolder = root + "/gocryptfs.plain";
  std::string passFile = root + "/gocryptfs.pass";
  std::filesystem::create_directories(cipherFolder);
  std::filesystem::create_directories(plainFolder);
  WriteWhole(passFile, reinterpret_cast<const uint8_t*>(kPassword), std::strlen(kPassword));
  if (Run({"gocryptfs", "-init", "-q", "-passfile", passFile, cipherFolder}) != 0) return 1;
  Target gocrypt{"gocryptfs", plainFolder,
                 [&] {
                   return Run({"gocryptfs", "-q", "-nosyslog", "-passfile", passFile, cipherFolder,
                               plainFolder}) == 0;
                 },
                 [&] {
                   return Run({"fusermount3", "-u", plainFolder}) == 0;
                 }};
  std::string secureData = root + "/securefs.data";
  std::string secureFolder = root + "/securefs.plain";
  Target secure{
      "securefs", secureFolder,
      [&] {
        return Run({"securefs", "mount", "-b", "--pass", kPassword, secureData, secureFolder}) == 0;
      },
      [&] {
        return Run({"fusermount3", "-u", secureFolder}) == 0;
      }};
  if (withSecurefs) {
    std::filesystem::create_directories(secureData);
    std::filesystem::create_directories(secureFolder);
    if (Run({"securefs", "create", "--pass", kPassword, secureData}) != 0)
      Fail("securefs create failed");
  }

  std::mt19937_64 generator(42);
  std::vector<uint8_t> big(smallOnly ? 0 : kBigBytes);
  for (uint8_t& b : big) b = static_cast<uint8_t>(generator());
  std::vector<std::vector<uint8_t>> small(kSmallFiles, std::vector<uint8_t>(kSmallBytes));
  for (auto& file : small) {
    for (uint8_t& b : file) b = static_cast<uint8_t>(generator());
  }

  g_cleanUp = [&] {
    vesp.unmount();
    gocrypt.unmount();
    if (withSecurefs) secure.unmount();
    kill(driver, SIGTERM);
    waitpid(driver, nullptr, 0);
    if (!keep) std::filesystem::remove_all(root);
  };
  if (!vesp.mount() || !gocrypt.mount() || (withSecurefs && !secure.mount()))
    Fail("a mount failed");
  Timings best[3];
  Target* targets[3] = {&vesp, &gocrypt, &secure};
  const int count = withSecurefs ? 3 : 2;
  for (int round = 0; round < (foldersOnly || deletesOnly ? 0 : kRounds); ++round) {
    for (int which = 0; which < count; ++which) {
      Timings t = Measure(*targets[which], big, small, round, smallOnly);
      Timings& b = best[which];
      b.write = std::min(b.write, t.write);
      b.read = std::min(b.read, t.read);
      b.smallIn = std::min(b.smallIn, t.smallIn);
      b.smallOut = std::min(b.smallOut, t.smallOut);
      b.smallInUntilUnmount = std::min(b.smallInUntilUnmount, t.smallInUntilUnmount);
      if (round == 0) {
        b.randomRead = t.randomRead;
        b.randomWrite = t.randomWrite;
      }
    }
  }

  bool equal = true;
  if (!deletesOnly) {
    // cp -r from the mount gives back exactly what went in.
    std::string source = root + "/source";
    std::string copied = root + "/copied";
    std::filesystem::create_directories(source + "/small0");
    if (!smallOnly) WriteWhole(source + "/big0.bin", big.data(), big.size());
    for (int i = 0; i < kSmallFiles; ++i) {
      WriteWhole(source + "/small0/file" + std::to_string(i) + ".dat",
                 small[static_cast<size_t>(i)].data(), kSmallBytes);
    }
    equal = foldersOnly || (Run({"cp", "-r", vesp.folder, copied}) == 0 &&
                            Run({"diff", "-r", "-q", source, copied}) == 0);

    // /usr/include as a tar archive (links followed: FAT holds neither kind of link).
    std::string archive = root + "/include.tar";
    if (Run({"tar", "-chf", archive, "--hard-dereference", "-C", "/usr", "include"}) > 1)
      Fail("cannot archive /usr/include");
    Folders folders[3];
    for (int which = 0; which < count; ++which)
      folders[which] = MeasureFolders(*targets[which], small[0], archive);

    auto mibPerSecond = [](double seconds, size_t bytes) {
      return double(bytes) / (1 << 20) / seconds;
    };
    std::printf(
        "sequential write 256 MiB: vesp %.0f MiB/s, gocryptfs %.0f MiB/s, ratio %.2f (goal >= "
        "1.0)\n",
        mibPerSecond(best[0].write, kBigBytes), mibPerSecond(best[1].write, kBigBytes),
        best[1].write / best[0].write);
    std::printf(
        "sequential read 256 MiB:  vesp %.0f MiB/s, gocryptfs %.0f MiB/s, ratio %.2f (goal >= "
        "1.0)\n",
        mibPerSecond(best[0].read, kBigBytes), mibPerSecond(best[1].read, kBigBytes),
        best[1].read / best[0].read);
    std::printf(
        "2000 x 4 KiB copied in:   vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= 0.7)\n",
        best[0].smallIn, best[1].smallIn, best[1].smallIn / best[0].smallIn);
    std::printf(
        "2000 x 4 KiB copied out:  vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= 0.7)\n",
        best[0].smallOut, best[1].smallOut, best[1].smallOut / best[0].smallOut);
    std::printf(
        "2000 x 4 KiB until unmount: vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= 1.0)\n",
        best[0].smallInUntilUnmount, best[1].smallInUntilUnmount,
        best[1].smallInUntilUnmount / best[0].smallInUntilUnmount);
    std::printf(
        "2000 x 4 KiB read after remount: vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= "
        "1.0)\n",
        best[0].smallOut, best[1].smallOut, best[1].smallOut / best[0].smallOut);
    std::printf(
        "8000 vs 2000 files in one folder: vesp %.1fx (%.2f s), gocryptfs %.1fx (%.2f s) (goal "
        "<= 5x)\n",
        folders[0].create8000 / folders[0].create2000, folders[0].create8000,
        folders[1].create8000 / folders[1].create2000, folders[1].create8000);
    std::printf(
        "20000 files in one folder: vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= 1.0)\n",
        folders[0].create20000, folders[1].create20000,
        folders[1].create20000 / folders[0].create20000);
    std::printf(
        "8000 vs 2000 files sharing one prefix: vesp %.1fx (%.2f s), gocryptfs %.1fx (%.2f s) "
        "(goal <= 5x)\n",
        folders[0].prefix8000 / folders[0].prefix2000, folders[0].prefix8000,
        folders[1].prefix8000 / folders[1].prefix2000, folders[1].prefix8000);
    std::printf(
        "20000 files sharing one prefix: vesp %.2f s, gocryptfs %.2f s, ratio %.2f (goal >= 1.0)\n",
        folders[0].prefix20000, folders[1].prefix20000,
        folders[1].prefix20000 / folders[0].prefix20000);
    std::printf(
        "tar -x of /usr/include: vesp %.2f s, gocryptfs %.2f s, time ratio %.2f (goal <= 1.0)\n",
        folders[0].untar, folders[1].untar, folders[0].untar / folders[1].untar);
    std::printf(
        "random 4 KiB write (fio):  vesp %.0f IOPS, gocryptfs %.0f IOPS, ratio %.2f (goal >= "
        "1.0)\n",
        best[0].randomWrite, best[1].randomWrite, best[0].randomWrite / best[1].randomWrite);
    std::printf(
        "random 4 KiB read (fio):   vesp %.0f IOPS, gocryptfs %.0f IOPS, ratio %.2f (goal >= "
        "1.0)\n",
        best[0].randomRead, best[1].randomRead, best[0].randomRead / best[1].randomRead);
    if (withSecurefs) {
      std::printf(
          "against securefs: write %.2f, read %.2f, 2000 in %.2f, 2000 out %.2f, random write "
          "%.2f, "
          "random read %.2f, tar -x time %.2f (8000 vs 2000: %.1fx)\n",
          best[2].write / best[0].write, best[2].read / best[0].read,
          best[2].smallIn / best[0].smallIn, best[2].smallOut / best[0].smallOut,
          best[0].randomWrite / best[2].randomWrite, best[0].randomRead / best[2].randomRead,
          folders[0].untar / folders[2].untar, folders[2].create8000 / folders[2].create2000);
    } else {
      std::printf("securefs is not installed: no ratios against it\n");
    }
  }
  if (!smallOnly || deletesOnly) MeasureAndPrintDeletes(vesp, gocrypt, small[0]);
  std::printf("cp -r from the mount equals the files written: %s\n", equal ? "yes" : "NO");

  // Whatever the rows did leaves a volume that fsck.fat finds nothing wrong with.
  std::string report;
  const std::string checked = root + "/checked.img";
  const bool clean = vesp.unmount() &&
                     Run({ProgramFolder() + "/twl_make_container", "extract", container, checked,
                          "--password", kPassword}) == 0 &&
                     Run({Tool("fsck.fat"), "-n", checked}, 600, &report) == 0;
  std::printf("fsck.fat -n of the volume after the run: %s\n", clean ? "clean" : "NOT CLEAN");
  if (!clean) std::fputs(report.c_str(), stdout);

  g_cleanUp();
  return equal && clean ? 0 : 1;
}
