// A hostile container mounted through the stand-in: one whose password the attacker knows
// (it made the file), so the header opens and everything behind it is theirs: the volume's
// boot sector, FATs, folders and file chains, where its volume starts, how much of the file
// is really there. Each input is made into a container file, mounted through the stand-in's
// mount service (FUSE, as root where /dev/fuse is there) and used as a program would use a
// drive: the folders walked, every file read, a file made, written and renamed and a folder
// made where the drive is writable, the raw view read, and the drive unmounted by force; the
// list must be empty after.
//
// What it reaches: ContainerVolume::Open with the sizes a hostile volume claims against the
// file it lies in (a file cut short inside the volume or its tail, a hidden volume behind the
// outer one, a container that starts inside its first sector), the mount's choice between a
// FAT session and the raw view, FatFuseSession::Start over the volume's geometry, and the
// session's operations through the kernel over what the volume holds.
//
// Input: [how it is made][cut][the volume's first bytes]. The first byte: bits 0-1 the
// version and cipher (6 AES, 6 XTS, 5 Blowfish, 4 AES), bit 2 a hidden volume (the input's
// volume, behind a good outer one, mounted with its own password), bit 3 read-only, bit 4
// the random tail after the volume, bit 5 a container 100 bytes into its file, bit 6 the
// raw view read as well. The second: sectors taken off the file's end, three each. The rest
// is written over the start of a good FAT12 volume of 400 sectors with an empty root
// (container_mount_seeds/, written by its make_seeds.py, hold volumes mkfs.fat and mtools
// made, with folders and files).
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, as root with /dev/fuse,
// 90 s from the seeds, then the corpus replayed; 2026-12-17): container_volume.cpp,
// container_open.cpp, mount_service.cpp and the FAT session's fat_fuse_*.cpp 831 of 1291
// lines (64.4%): container_volume.cpp 104 of 134 (left: the open's refusals, which the
// mount target's wrong password, busy and read-only cases reach, and block devices),
// container_open.cpp 69 of 75, fat_fuse_session.cpp 144 of 206, fat_fuse_files.cpp 118 of
// 206, fat_fuse_folders.cpp 61 of 86, fat_fuse_names.cpp 131 of 268, fat_fuse_rename.cpp
// 23 of 55 (the operations a program does not run here are twldriver_fuse_ops_fuzz's).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "crypto_core/testing/container_builder.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/mounted_drives.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/fuzz_work_folder.h"
#include "raw_engine/fat/testing/fat_tools.h"

namespace {

using namespace vesp::driver;
namespace protocol = vesp::driver::protocol;

constexpr char kOuterPassword[] = "outer password";
constexpr char kHiddenPassword[] = "hidden password";
constexpr uint32_t kDrive = 7;  // H
constexpr size_t kMaxVolumeBytes = 16384;
constexpr int kMaxEntries = 64;
constexpr size_t kMaxReadBytes = 256 * 1024;

struct Environment {
  std::string folder, deviceMap, mountRoot, image, outerImage, container;
  std::vector<uint8_t> base;
};

Environment& SetUp() {
  static Environment e;
  const std::string& folder = vesp::driver::testing::FuzzWorkFolder("container-mount-fuzz");
  e.folder = folder;
  e.mountRoot = folder + "/mnt";
  mkdir(e.mountRoot.c_str(), 0700);
  e.deviceMap = folder + "/devices";
  if (!vesp::fat_testing::WriteWholeFile(e.deviceMap, {})) __builtin_trap();
  e.image = folder + "/volume.img";
  e.outerImage = folder + "/outer.img";
  e.container = folder + "/hostile.twl";
  e.base = vesp::fat_testing::BuildFatImage(12, 400);
  // The outer volume of a hidden one: a good FAT volume with room for the hidden one.
  if (!vesp::fat_testing::WriteWholeFile(e.outerImage, vesp::fat_testing::BuildFatImage(12, 1000)))
    __builtin_trap();
  return e;
}

// A statfs is answered after everything queued before it, a close's release included.
void WaitForReleases(const std::string& path) {
  struct statvfs ignored {};
  statvfs(path.c_str(), &ignored);
}

void ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> chunk(65536);
  size_t total = 0;
  ssize_t n;
  while (total < kMaxReadBytes && (n = read(fd, chunk.data(), chunk.size())) > 0) total += size_t(n);
  close(fd);
}

// Every entry of the folder and those below it, each stat'ed and each file read.
void Walk(const std::string& folder, int depth, int& budget) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> below;
  for (int n = 0; n < kMaxEntries && budget > 0; ++n) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    --budget;
    const std::string path = folder + "/" + entry->d_name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode))
      below.push_back(path);
    else if (S_ISREG(info.st_mode))
      ReadWhole(path);
  }
  closedir(listing);
  if (depth < 3)
    for (const std::string& path : below) Walk(path, depth + 1, budget);
}

void WriteSome(const std::string& folder) {
  const std::string made = folder + "/made.txt";
  const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::vector<uint8_t> bytes(3000, 'm');
    (void)!write(fd, bytes.data(), bytes.size());
    fsync(fd);
    close(fd);
  }
  rename(made.c_str(), (folder + "/renamed.txt").c_str());
  mkdir((folder + "/made").c_str(), 0700);
  WaitForReleases(folder);
}

int32_t StatusOf(const std::vector<uint8_t>& record) {
  int32_t status;
  std::memcpy(&status, record.data(), sizeof status);
  return status;
}

int32_t Mount(RequestHandler& handler, const std::string& container, const char* password,
              bool readOnly) {
  protocol::MountRecord mount{};
  mount.driveIndex = kDrive;
  mount.one1 = 1;
  mount.one2 = 1;
  protocol::EncodeRecordPath(container, mount.path);
  mount.passwordLength = uint32_t(std::strlen(password));
  std::memcpy(mount.password, password, mount.passwordLength);
  mount.option = readOnly ? 1 : 0;
  std::vector<uint8_t> record(sizeof mount);
  std::memcpy(record.data(), &mount, sizeof mount);
  handler.Handle(protocol::kIoctlMount, record);
  return StatusOf(record);
}

void ViewRaw(RequestHandler& handler) {
  protocol::DriveViewRecord asked{};
  asked.driveIndex = kDrive;
  asked.view = protocol::kViewRaw;
  std::vector<uint8_t> record(sizeof asked);
  std::memcpy(record.data(), &asked, sizeof asked);
  handler.Handle(protocol::kIoctlDriveView, record);
}

void Unmount(RequestHandler& handler) {
  protocol::UnmountRecord unmount{0, kDrive, 1};
  std::vector<uint8_t> record(sizeof unmount);
  std::memcpy(record.data(), &unmount, sizeof unmount);
  handler.Handle(protocol::kIoctlUnmount, record);
}

bool AnyMounted(RequestHandler& handler) {
  std::vector<uint8_t> record(size_t(protocol::RecordSizeOf(protocol::kIoctlMountedDrives)), 0);
  handler.Handle(protocol::kIoctlMountedDrives, record);
  protocol::MountedDrivesList list;
  std::memcpy(&list, record.data(), sizeof list);
  return list.mountedMask != 0;
}

}  // namespace

// As in twldriver_mount_fuzz: an unmount by force can leave libfuse's own allocations for
// requests still queued, with no call that frees them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2 + kMaxVolumeBytes) return 0;
  static Environment& e = SetUp();
  static RealHostFiles files;
  static FuseMountService mounts(e.deviceMap, e.mountRoot);
  static RequestHandler handler(e.deviceMap, files, mounts);
  const uint8_t how = data[0];
  const uint32_t cutSectors = 3u * data[1];
  std::vector<uint8_t> volume = e.base;
  std::memcpy(volume.data(), data + 2, size - 2);
  if (!vesp::fat_testing::WriteWholeFile(e.image, volume)) __builtin_trap();

  static const struct {
    int32_t version, cipher;
  } kRows[] = {{6, VESP_CIPHER_AES}, {6, VESP_CIPHER_AES_XTS}, {5, VESP_CIPHER_BLOWFISH},
               {4, VESP_CIPHER_AES}};
  const bool hidden = (how & 0x04) != 0;
  const bool readOnly = (how & 0x08) != 0;
  vesp::testing::ContainerRecipe recipe;
  recipe.version = kRows[how & 3].version;
  recipe.cipherCode = kRows[how & 3].cipher;
  recipe.passwords = {{1, kOuterPassword, 0}};
  recipe.tail = (how & 0x10) != 0;
  recipe.offset = (how & 0x20) != 0 ? 100 : 0;
  if (hidden) recipe.hidden = vesp::testing::HiddenVolumeRecipe{e.image, kHiddenPassword, 0};
  std::string error;
  vesp::testing::ContainerFacts facts;
  if (!vesp::testing::MakeContainer(recipe, hidden ? e.outerImage : e.image, e.container, &error,
                                    &facts)) {
    std::fprintf(stderr, "container_mount_fuzz: %s\n", error.c_str());
    __builtin_trap();
  }
  const uint64_t cut = std::min<uint64_t>(facts.fileSize, uint64_t{cutSectors} * 512);
  if (cut != 0 && truncate(e.container.c_str(), off_t(facts.fileSize - cut)) != 0) __builtin_trap();

  const std::string folder = e.mountRoot + "/" + char('A' + kDrive);
  if (Mount(handler, e.container, hidden ? kHiddenPassword : kOuterPassword, readOnly) == 0) {
    int budget = 4 * kMaxEntries;
    Walk(folder, 0, budget);
    if (!readOnly) WriteSome(folder);
    WaitForReleases(folder);
    if ((how & 0x40) != 0) {
      ViewRaw(handler);
      ReadWhole(folder + ".raw");
      WaitForReleases(folder + ".raw");
    }
  }
  Unmount(handler);
  if (AnyMounted(handler)) __builtin_trap();
  return 0;
}
