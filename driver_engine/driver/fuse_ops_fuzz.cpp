// The FUSE layer's operations over a hostile volume, called directly (no kernel mount):
// lookups, listings (opendir, readdir, fsyncdir, releasedir), open and create, read,
// write, truncate, fallocate, rename (plain, RENAME_NOREPLACE, RENAME_EXCHANGE), unlink,
// rmdir, mkdir, utimens, chmod, statfs, flush and release, in the order the input picks.
//
// What it reaches: every operation of the mount's table against a FAT12, FAT16 or FAT32
// volume that already holds files, a folder and a long name, with up to 32 bytes of its
// boot sector, first FAT, root folder or first data cluster changed by the input first;
// names the input makes up or a listing returned; several handles open on one file at
// once; and a read-only session. It drives the table the mount serves (fat_fuse_ops.h),
// set up by the same SetUpSession the mount's start calls (deleted open files kept), so
// that deleting or renaming over an open file takes the open-file branch of RemoveOne and,
// at its last release, FreeUnlinked and FreeChain. The only stand-in is the per-call
// context libfuse would set up.
//
// Line coverage of the session's sources (llvm-cov, the seeds and 90 s of fuzzing): 672 of
// 848 lines (79 %), readdir 31 of 33 and opendir 14 of 14; before listings went through
// opendir 598 of 834 (72 %), readdir 6 of 35, opendir 0 of 15. What stays out is the
// session's start, loop and end, which need the kernel.
//
// The second byte makes one read or write of the disk fail (or every one from it on), so
// that the operations meet a failing disk: a new folder's dot entries or first cluster
// not written, a chain not freed, a folder sector lost mid-walk.
//
// Input: [flags: type, read-only][fault][patch count][patches: region, offset (2), value]...
// then operations: [code][arguments...].
#include "driver_engine/driver/fat_fuse_ops.h"

#include <linux/falloc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fuzz_cursor.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"

namespace vesp::driver::fat_fuse {
namespace {

using vesp::fat_testing::FaultInjectingSource;
using vesp::fat_testing::MemorySectorSource;
using vesp::fat_testing::OverlaySectorSource;

}  // namespace
}  // namespace vesp::driver::fat_fuse

namespace {
fuse_context g_context{};
}  // namespace

namespace vesp::driver::fat_fuse {
namespace {

using Cursor = vesp::platform::FuzzCursor;

// A session state around a volume on source, as the mount's start builds it.
std::unique_ptr<Impl> NewSession(IRawVespVolume& source, bool readOnly) {
  auto impl = std::make_unique<Impl>();
  if (!SetUpSession(*impl, &source, readOnly, 1000, 1000)) return nullptr;
  g_context.private_data = impl.get();
  g_context.uid = impl->uid;
  g_context.gid = impl->gid;
  return impl;
}

// Everything the kernel still holds is released, then the volume writes its counters.
void EndSession(std::unique_ptr<Impl>& impl) {
  for (OpenFile* handle : impl->open) delete handle;
  impl->open.clear();
  impl->volume.reset();
  impl.reset();
  g_context.private_data = nullptr;
}

int Create(const char* path, const std::string& bytes) {
  fuse_file_info fi{};
  if (kOperations.create(path, 0600, &fi) != 0) return -1;
  kOperations.write(path, bytes.data(), bytes.size(), 0, &fi);
  return kOperations.release(path, &fi);
}

// A volume of each type with files, a folder and a long name, made through the
// operations themselves.
const std::vector<uint8_t>& Base(int type) {
  static std::vector<uint8_t> images[3];
  std::vector<uint8_t>& image = images[type];
  if (!image.empty()) return image;
  static const int kTypes[3] = {12, 16, 32};
  static const uint32_t kClusters[3] = {300, 4100, 65525};
  // Built in place: a FAT32 image is 32 MiB, and a copy of it costs seconds under the
  // sanitizers.
  MemorySectorSource source(vesp::fat_testing::BuildFatImage(kTypes[type], kClusters[type]));
  std::unique_ptr<Impl> impl = NewSession(source, false);
  if (impl) {
    Create("/a.txt", std::string(3000, 'a'));
    kOperations.mkdir("/dir", 0700);
    Create("/dir/b.bin", std::string(9000, 'b'));
    Create("/Long File Name.text", "x");
    kOperations.mkdir("/dir/inner", 0700);
    Create("/dir/inner/c", "");
    EndSession(impl);
  }
  image = std::move(source.Image());
  return image;
}

// Where a patch region starts on the base image of a type: its boot sector, first FAT,
// root folder (FAT32: the root's cluster) or the first data cluster after the root.
uint64_t RegionStart(int type, int region) {
  static FatGeometry geometry[3];
  FatGeometry& g = geometry[type];
  if (g.fatType == 0) {
    OverlaySectorSource source(Base(type));
    if (auto volume = MountFatVolume(&source)) g = volume->Geometry();
  }
  const uint64_t root =
      g.fatType == 32 ? g.firstDataSector + uint64_t(g.sectorsPerCluster) * (g.rootCluster - 2)
                      : g.rootDirFirstSector;
  switch (region % 4) {
    case 0:
      return 0;
    case 1:
      return uint64_t(g.reservedSectors) * 512;
    case 2:
      return root * 512;
    default:
      return (uint64_t(g.firstDataSector) + g.sectorsPerCluster) * 512;
  }
}

int Fill(void* buffer, const char* name, const struct stat*, off_t, fuse_fill_dir_flags) {
  auto* names = static_cast<std::vector<std::string>*>(buffer);
  if (names->size() < 64) names->push_back(name);
  return 0;
}

struct Handle {
  fuse_file_info fi{};
  std::string path;
  bool open = false;
};

}  // namespace
}  // namespace vesp::driver::fat_fuse

using namespace vesp::driver::fat_fuse;

// The base images and their regions are made before the first input, so that their cost
// never counts against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int type = 0; type < 3; ++type) RegionStart(type, 0);
  return 0;
}

// libfuse sets this up for each call of its loop; here the calls come from the target.
extern "C" fuse_context* fuse_get_context(void) { return &g_context; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  const uint8_t flags = c.Byte();
  const int type = (flags & 3) % 3;
  const bool readOnly = (flags & 4) != 0;
  OverlaySectorSource source(Base(type), readOnly);
  FaultInjectingSource disk(source);
  disk.FailFromByte(c.Byte());
  for (int n = c.Byte() % 33; n > 0; --n) {
    const int region = c.Byte();
    const uint32_t offset = c.Byte() | (c.Byte() << 8);
    const uint8_t value = c.Byte();
    source.Patch(RegionStart(type, region) + offset, &value, 1);
  }
  std::unique_ptr<Impl> impl = NewSession(disk, readOnly);
  if (!impl) return 0;

  std::vector<std::string> paths = {"/",
                                    "/a.txt",
                                    "/dir",
                                    "/dir/b.bin",
                                    "/dir/inner",
                                    "/dir/inner/c",
                                    "/Long File Name.text",
                                    "/new",
                                    "/dir/new two",
                                    "/missing/x"};
  auto pathOf = [&](Cursor& in) {
    const uint8_t pick = in.Byte();
    if (pick >= 0xF0) return "/" + std::string(in.Text(40));
    return paths[pick % paths.size()];
  };
  Handle handles[6];
  // One buffer for every input: fresh large blocks would cost more than the calls.
  static std::vector<char> buffer(64 * 1024);
  for (int step = 0; step < 64 && !c.Empty(); ++step) {
    const uint8_t code = c.Byte();
    Handle& h = handles[c.Byte() % 6];
    fuse_file_info* fi = h.open ? &h.fi : nullptr;
    switch (code % 19) {
      case 0: {
        struct stat st {};
        kOperations.getattr(pathOf(c).c_str(), &st, (code & 0x80) ? fi : nullptr);
        break;
      }
      case 1: {
        // A listing as the kernel asks for it: the folder opened, listed, released.
        std::vector<std::string> names;
        const std::string folder = pathOf(c);
        fuse_file_info listing{};
        if (kOperations.opendir(folder.c_str(), &listing) != 0) break;
        kOperations.readdir(folder.c_str(), &names, Fill, 0, &listing,
                            static_cast<fuse_readdir_flags>(0));
        if ((code & 0x80) != 0 && readOnly) kOperations.fsyncdir(folder.c_str(), 0, &listing);
        kOperations.releasedir(folder.c_str(), &listing);
        for (const std::string& name : names) {
          if (name != "." && name != ".." && paths.size() < 40)
            paths.push_back((folder == "/" ? "" : folder) + "/" + name);
        }
        break;
      }
      case 2:
      case 3: {
        if (h.open) break;
        h.path = pathOf(c);
        h.fi = fuse_file_info{};
        h.fi.flags = (c.Byte() & 1) ? O_RDWR | O_TRUNC : O_RDWR;
        const int result = code % 19 == 2 ? kOperations.open(h.path.c_str(), &h.fi)
                                          : kOperations.create(h.path.c_str(), 0600, &h.fi);
        h.open = result == 0;
        break;
      }
      case 4:
        kOperations.read(h.path.c_str(), buffer.data(), c.Word() % buffer.size(), c.Word() % 100000,
                         fi);
        break;
      case 5: {
        const size_t length = c.Word() % buffer.size();
        std::memset(buffer.data(), c.Byte(), length);
        kOperations.write(h.path.c_str(), buffer.data(), length, c.Word() % 100000, fi);
        break;
      }
      case 6:
        kOperations.truncate(pathOf(c).c_str(), c.Word() % 100000, (code & 0x80) ? fi : nullptr);
        break;
      case 7:
        if (h.open) {
          kOperations.release(h.path.c_str(), &h.fi);
          h.open = false;
        }
        break;
      case 8:
        if (kOperations.flush != nullptr) kOperations.flush(h.path.c_str(), fi);
        break;
      case 9:
        // A writable session's fsync reaches the container file, which this one lacks.
        if (readOnly) kOperations.fsync(h.path.c_str(), 0, fi);
        break;
      case 10:
        kOperations.mkdir(pathOf(c).c_str(), 0700);
        break;
      case 11:
        kOperations.unlink(pathOf(c).c_str());
        break;
      case 12:
        kOperations.rmdir(pathOf(c).c_str());
        break;
      case 13: {
        const std::string from = pathOf(c);
        const std::string to = pathOf(c);
        const uint8_t how = c.Byte() % 3;
        kOperations.rename(from.c_str(), to.c_str(),
                           how == 1   ? RENAME_NOREPLACE
                           : how == 2 ? RENAME_EXCHANGE
                                      : 0);
        break;
      }
      case 14: {
        struct statvfs st {};
        kOperations.statfs("/", &st);
        break;
      }
      case 15: {
        timespec times[2] = {{time_t(c.Word()), long(c.Byte() % 3 == 0 ? UTIME_OMIT : 0)},
                             {time_t(c.Word()), long(c.Byte() % 3 == 0 ? UTIME_NOW : 0)}};
        kOperations.utimens(pathOf(c).c_str(), (code & 0x80) ? nullptr : times, fi);
        break;
      }
      case 16:
        kOperations.chmod(pathOf(c).c_str(), (c.Byte() & 1) ? 0600 : 0400, nullptr);
        break;
      case 17:
        kOperations.fallocate(h.path.c_str(), (c.Byte() & 1) ? FALLOC_FL_KEEP_SIZE : 0,
                              c.Word() % 100000, c.Word() % 100000 + 1, fi);
        break;
      default:
        kOperations.chown(pathOf(c).c_str(), uid_t(-1), gid_t(c.Byte() & 1 ? 1000 : 0), nullptr);
        break;
    }
  }
  for (Handle& h : handles) {
    if (h.open) kOperations.release(h.path.c_str(), &h.fi);
  }
  EndSession(impl);
  return 0;
}
