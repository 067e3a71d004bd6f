/*
 * Runs outside FAT tools as child processes without a shell and collects their combined output,
 * builds raw FAT images in memory, and moves images between memory and files. Each mkfs.fat,
 * fsck.fat and mtools wrapper goes through RunTool. RunTool reports -1 when pipes or fork fail,
 * the tool dies by a signal, or its time runs out. TempDir gives a test a private folder, and the
 * destructor removes the folder with everything in it. BuildFatImage writes only the boot sector,
 * FSInfo, backup and the first FAT entries, leaving the zeros that WriteWholeFile stores as holes.
 */
#include "raw_engine/fat/testing/fat_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/byte_order.h"
#include "platform/whole_io.h"
#include "raw_engine/fat/dir_entry.h"

namespace vesp::fat_testing {

namespace {

// A name with a slash is used as given; otherwise each PATH element is tried in order, then the
// fixed sbin and bin folders, and the first executable candidate wins. When nothing matches, the
// bare name comes back, execv fails, and the exit code is 127.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> dirs;
  if (const char* path = getenv("PATH")) {
    std::string all = path;
    size_t start = 0;
    // Using <= lets a trailing colon add a final empty element, which yields "/name".
    while (start <= all.size()) {
      const size_t colon = all.find(':', start);
      dirs.push_back(
          all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* extra : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(extra);
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& stdinText,
                   int timeoutSeconds) {
  ToolResult result;
  int out[2];
  int in[2];
  // O_CLOEXEC keeps these pipe ends out of other children; the dup2 copies onto 0, 1 and 2 lack
  // the flag, so the tool still gets them.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return result;
  }
  // The program path and argument array are built before fork, so the child does no lookup.
  const std::string program = FindProgram(argv.at(0));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // stderr shares the stdout pipe, so the output mixes both streams in the order the tool wrote
    // them.
    dup2(out[1], 2);
    // Set only in the child, so the test process's own environment is untouched.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    execv(program.c_str(), args.data());
    // Reached only when execv fails; _exit skips the atexit handlers and stream flushes that fork
    // copied.
    _exit(127);
  }
  // Without closing out[1] here, the parent would hold a writer open and the reads below would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  if (child < 0) {
    close(in[1]), close(out[0]);
    return result;
  }
  if (!stdinText.empty()) {
    ssize_t ignored = write(in[1], stdinText.data(), stdinText.size());
    (void)ignored;
  }
  // Closing the write end gives the tool end of file on its input.
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  bool timedOut = false;
  for (;;) {
    // The remaining time is recomputed each round, so the limit covers the whole run rather than
    // each poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, int(left));
    // A poll timeout or interruption loops back; the next round then sees the deadline passed or
    // waits again.
    if (ready <= 0) continue;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    // 0 means every writer has closed the pipe, usually because the tool exited; a read error also
    // ends the loop.
    if (got <= 0) break;
    result.output.append(buffer, size_t(got));
  }
  close(out[0]);
  // Killing a timed-out child first keeps waitpid from hanging.
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // A signal death, like a timeout, yields -1.
  result.exitCode = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// mkdtemp creates the folder with mode 0700 and replaces the X's; on failure path_ stays empty and
// the destructor removes nothing.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesp-fat-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data())) path_ = name.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  // A missing, unreadable or empty file gives an empty vector; the vector is cut to what ReadUpTo
  // actually returned.
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(size_t(st.st_size));
    const ssize_t got = vesp::platform::ReadUpTo(fd, bytes.data(), bytes.size());
    bytes.resize(got < 0 ? 0 : size_t(got));
  }
  close(fd);
  return bytes;
}

// Blocks of zeros are left as holes, which read back as zeros: the images are mostly
// empty, and tests that write one after every step would otherwise write tens of MiB each
// time, which a disk busy with other work makes slow.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  constexpr size_t kBlock = 4096;
  // Setting the final size first makes the skipped blocks, including a zero tail, read back as
  // zeros.
  bool ok = ftruncate(fd, off_t(bytes.size())) == 0;
  for (size_t at = 0; ok && at < bytes.size(); at += kBlock) {
    const size_t length = std::min(kBlock, bytes.size() - at);
    const uint8_t* block = bytes.data() + at;
    // A block is all zeros when its first byte is 0 and it equals itself shifted by one byte.
    if (block[0] == 0 && std::memcmp(block, block + 1, length - 1) == 0) continue;
    ok = vesp::platform::WriteFullyAt(fd, at, block, length);
  }
  // close runs even after a failed write, and a close error also counts as failure.
  return close(fd) == 0 && ok;
}

bool MakeFatImage(const std::string& path, uint64_t bytes,
                  const std::vector<std::string>& extraArgs) {
  // -C has mkfs.fat create the image file itself, so an old file is removed first; the size goes
  // in KiB, so a remainder below 1024 bytes is dropped.
  std::filesystem::remove(path);
  std::vector<std::string> argv{"mkfs.fat", "-C"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.push_back(path);
  argv.push_back(std::to_string(bytes / 1024));
  const ToolResult r = RunTool(argv);
  return r.exitCode == 0;
}

bool FsckClean(const std::string& imagePath, std::string* report) {
  const ToolResult r = RunTool({"fsck.fat", "-n", "-V", imagePath});
  if (report) *report = r.output;
  return r.exitCode == 0;
}

ToolResult Mdir(const std::string& image, const std::string& folder, bool bare) {
  std::vector<std::string> argv{"mdir", "-i", image};
  if (bare) argv.push_back("-b");
  argv.push_back("::" + folder);
  return RunTool(argv);
}

ToolResult Mtype(const std::string& image, const std::string& path) {
  return RunTool({"mtype", "-i", image, "::" + path});
}

bool McopyIn(const std::string& image, const std::string& localFile, const std::string& path) {
  // -o overwrites an existing name in the image without asking, as -n does for the local file in
  // McopyOut.
  return RunTool({"mcopy", "-o", "-i", image, localFile, "::" + path}).exitCode == 0;
}

bool McopyOut(const std::string& image, const std::string& path, const std::string& localFile) {
  return RunTool({"mcopy", "-n", "-i", image, "::" + path, localFile}).exitCode == 0;
}

bool Mmd(const std::string& image, const std::string& path) {
  return RunTool({"mmd", "-i", image, "::" + path}).exitCode == 0;
}

// Geometry is fixed at 512-byte sectors and two FATs, each covering clusters + 2 entries: FAT12
// with 4000 clusters needs (4002*3+1)/2 = 6003 bytes, or 12 sectors, so data starts at 1 + 24 + 32
// = 57.
std::vector<uint8_t> BuildFatImage(int fatType, uint32_t clusters, uint32_t spc,
                                   bool metadataOnly) {
  const uint32_t bps = 512;
  const uint32_t reserved = fatType == 32 ? 32 : 1;
  const uint32_t rootEntries = fatType == 32 ? 0 : 512;
  const uint32_t rootSectors = rootEntries * 32 / bps;
  const uint64_t entries = uint64_t(clusters) + 2;
  const uint64_t fatBytes = fatType == 12 ? (entries * 3 + 1) / 2 : entries * uint64_t(fatType / 8);
  const uint32_t fatSectors = uint32_t((fatBytes + bps - 1) / bps);
  const uint64_t dataStart = reserved + 2ull * fatSectors + rootSectors;
  const uint64_t total = dataStart + uint64_t(clusters) * spc;
  // With metadataOnly the vector stops after the first data cluster, the FAT32 root, while the
  // boot sector still declares the full total.
  std::vector<uint8_t> image((metadataOnly ? dataStart + spc : total) * bps, 0);
  uint8_t* b = image.data();
  b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
  std::memcpy(b + 3, "VESPTEST", 8);
  StoreLe16(b + 11, uint16_t(bps));
  b[13] = uint8_t(spc);
  StoreLe16(b + 14, uint16_t(reserved));
  b[16] = 2;
  StoreLe16(b + 17, uint16_t(rootEntries));
  // The 16-bit total is used only when it fits and the type is not FAT32; otherwise the 32-bit
  // field holds it.
  if (total < 65536 && fatType != 32) {
    StoreLe16(b + 19, uint16_t(total));
  } else {
    StoreLe32(b + 32, uint32_t(total));
  }
  // The media byte matches the low byte that FAT entry 0 gets below.
  b[21] = 0xF8;
  StoreLe16(b + 24, 32);
  StoreLe16(b + 26, 64);
  if (fatType == 32) {
    StoreLe32(b + 36, fatSectors);
    // Root at cluster 2, FSInfo at sector 1, backup boot sector at sector 6.
    StoreLe32(b + 44, 2);
    StoreLe16(b + 48, 1);
    StoreLe16(b + 50, 6);
    b[64] = 0x80;
    b[66] = 0x29;
    StoreLe32(b + 67, 0x12345678);
    std::memcpy(b + 71, "NO NAME    ", 11);
    std::memcpy(b + 82, "FAT32   ", 8);
  } else {
    StoreLe16(b + 22, uint16_t(fatSectors));
    b[36] = 0x80;
    b[38] = 0x29;
    StoreLe32(b + 39, 0x12345678);
    std::memcpy(b + 43, "NO NAME    ", 11);
    std::memcpy(b + 54, fatType == 12 ? "FAT12   " : "FAT16   ", 8);
  }
  b[510] = 0x55, b[511] = 0xAA;
  if (fatType == 32) {
    uint8_t* info = b + bps;
    // The fields at 484 to 492 and the marks at 0 and 508 follow the FSInfo layout; the next-free
    // hint 3 is the first cluster after the root.
    StoreLe32(info, 0x41615252);
    StoreLe32(info + 484, 0x61417272);
    StoreLe32(info + 488, clusters - 1);  // the root takes cluster 2
    StoreLe32(info + 492, 3);
    StoreLe32(info + 508, 0xAA550000);
    std::memcpy(b + 6 * bps, b, 2 * bps);  // backup boot sector and FSInfo
  }
  // In both copies, entry 0 carries the media byte and entry 1 an end mark; FAT32 also ends the
  // root chain at entry 2, so every other cluster reads as free.
  for (uint32_t copy = 0; copy < 2; ++copy) {
    uint8_t* fat = b + (reserved + uint64_t(copy) * fatSectors) * bps;
    if (fatType == 12) {
      fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
    } else if (fatType == 16) {
      StoreLe16(fat, 0xFFF8), StoreLe16(fat + 2, 0xFFFF);
    } else {
      StoreLe32(fat, 0x0FFFFFF8), StoreLe32(fat + 4, 0x0FFFFFFF), StoreLe32(fat + 8, 0x0FFFFFFF);
    }
  }
  return image;
}

}  // namespace vesp::fat_testing
