#define FUSE_USE_VERSION 312
#include "driver_engine/driver/fat_fuse_session.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "driver_engine/driver/fuse_unmount.h"
#include "platform/byte_order.h"
#include "platform/utf16.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_codes.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fat/path_lookup.h"
#include "raw_engine/fat/volume_ops.h"

extern char** environ;

namespace vesp::driver {

using namespace vesp::raw;

namespace {

constexpr double kCacheSeconds = 60.0;
constexpr uint32_t kZeroChunk = 64 * 1024;
// The kernel may send writes of up to 1 MiB and read ahead as far.
constexpr unsigned kMaxTransfer = 1024 * 1024;

// Every open of one file shares one stream, so that what one program writes the others
// see at once (size and chain included); each call sets the position it needs.
struct OpenFile {
  std::unique_ptr<CFile> file;
  uint32_t opens = 0;
  // Attributes and times for the kernel, looked up when it first asks.
  DirEntry entry;
  bool entryKnown = false;
};

}  // namespace

struct FatFuseSession::Impl {
  std::mutex lock;  // the volume's lock: one file-system call at a time
  std::unique_ptr<FatVolume> volume;
  ContainerVolume* container = nullptr;  // kept by containerOwner, shared with the drive
  std::shared_ptr<ContainerVolume> containerOwner;
  bool readOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::set<OpenFile*> open;  // every file the kernel holds open

  OpenFile* OpenFileOf(const DirEntry& entry) const {
    for (OpenFile* handle : open) {
      if (!handle->file->IsDetached() && handle->file->Locator() == entry.locator) return handle;
    }
    return nullptr;
  }
  std::mutex endLock;
  std::condition_variable endSignal;
};

namespace {

using Impl = FatFuseSession::Impl;

Impl& Session() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

int ErrnoOf(const FatVolume& volume, int fallback = EIO) {
  switch (volume.LastError()) {
    case kFatNoMemory:
      return ENOMEM;
    case kFatNameExists:
      return EEXIST;
    case kFatIoError:
      return EIO;
    case kFatInvalidName:
      return EINVAL;
    case kFatInvalidArgument:
      return EINVAL;
    case kFatVolumeFull:
      return ENOSPC;
    case kFatCorrupt:
      return EIO;
    case kFatNotFound:
      return ENOENT;
    default:
      return fallback;
  }
}

// "/a/b" as the volume's "a\b". A name holding a backslash cannot be one of the volume's
// names and would be read as a separator: refused.
std::optional<std::u16string> VolumePath(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string_view text(path);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  std::optional<std::u16string> wide = vesp::platform::Utf8ToUtf16(text);
  if (!wide) return std::nullopt;
  for (char16_t& c : *wide) {
    if (c == u'/') c = u'\\';
  }
  return wide;
}

time_t TimeOf(const vesp::raw::TWLDateTime& stamp) {
  std::tm parts{};
  parts.tm_year = stamp.year - 1900;
  parts.tm_mon = stamp.month - 1;
  parts.tm_mday = stamp.day;
  parts.tm_hour = stamp.hour;
  parts.tm_min = stamp.minute;
  parts.tm_sec = stamp.second;
  parts.tm_isdst = -1;
  time_t value = mktime(&parts);
  return value == static_cast<time_t>(-1) ? 0 : value;
}

vesp::raw::TWLDateTime StampOf(time_t value) {
  std::tm parts{};
  localtime_r(&value, &parts);
  vesp::raw::TWLDateTime stamp{};
  stamp.year = static_cast<uint16_t>(parts.tm_year + 1900);
  stamp.month = static_cast<uint16_t>(parts.tm_mon + 1);
  stamp.day = static_cast<uint16_t>(parts.tm_mday);
  stamp.hour = static_cast<uint16_t>(parts.tm_hour);
  stamp.minute = static_cast<uint16_t>(parts.tm_min);
  stamp.second = static_cast<uint16_t>(parts.tm_sec);
  return stamp;
}

void FillStat(const Impl& session, const DirEntry& entry, uint32_t size, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  bool folder = entry.IsFolder() || entry.IsRoot();
  bool writable = !session.readOnly && (entry.Attributes() & kAttrReadOnly) == 0;
  if (folder) {
    st->st_mode = S_IFDIR | (session.readOnly ? 0500 : 0700);
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | (writable ? 0600 : 0400);
    st->st_nlink = 1;
    st->st_size = size;
    st->st_blocks = (static_cast<blkcnt_t>(size) + 511) / 512;
  }
  st->st_uid = session.uid;
  st->st_gid = session.gid;
  st->st_blksize = static_cast<blksize_t>(session.volume->ClusterSize());
  if (!entry.IsRoot()) {
    st->st_mtim.tv_sec = TimeOf(EntryDateTime(entry.bytes, 2));
    st->st_atim.tv_sec = TimeOf(EntryDateTime(entry.bytes, 1));
    st->st_ctim = st->st_mtim;
  }
}

OpenFile* HandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// Writes count zero bytes at the file's position (to fill a gap before a write past the
// end, or to grow a file).
bool WriteZeros(CFile& file, uint64_t count) {
  static const std::vector<uint8_t> zeros(kZeroChunk, 0);
  while (count > 0) {
    uint32_t n = count < kZeroChunk ? static_cast<uint32_t>(count) : kZeroChunk;
    if (!file.Write(zeros.data(), n)) return false;
    count -= n;
  }
  return true;
}

int Resize(Impl& session, CFile& file, off_t size) {
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) > kMaxFileSize) return -EFBIG;
  uint32_t target = static_cast<uint32_t>(size);
  uint32_t current = file.GetSize();
  if (target < current) {
    file.SetPosition(target);
    if (!file.Truncate()) return -ErrnoOf(*session.volume);
  } else if (target > current) {
    file.SetPosition(current);
    if (!WriteZeros(file, target - current)) return -ErrnoOf(*session.volume);
  }
  if (!file.FlushSize()) return -ErrnoOf(*session.volume);
  return 0;
}

void* OpInit(fuse_conn_info* conn, fuse_config* config) {
  config->kernel_cache = 1;
  config->attr_timeout = kCacheSeconds;
  config->entry_timeout = kCacheSeconds;
  config->negative_timeout = kCacheSeconds;
  // An unlinked file's entry goes at once; no hidden stand-in names appear in the folder.
  config->hard_remove = 1;
  config->use_ino = 0;
  conn->max_write = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  conn->want |= FUSE_CAP_ASYNC_READ;
  // Writes gather in the page cache and reach the volume in large runs; close and fsync
  // still wait for them. Safe because nothing else changes the volume while it is mounted.
  if ((conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  if (OpenFile* handle = HandleOf(fi)) {
    if (!handle->entryKnown) {
      std::optional<std::u16string> p = VolumePath(path);
      if (p) handle->entry = LookupPath(volume, *p);
      if (handle->entry.IsEmpty() || handle->entry.IsFolder()) {
        handle->entry = DirEntry{};
        handle->entry.bytes[0] = 'F';
        handle->entry.bytes[entry_field::kAttr] = kAttrArchive;
        handle->entry.locator.byteOffset = 1;  // a file, not the root
      }
      handle->entryKnown = true;
    }
    FillStat(session, handle->entry, handle->file->GetSize(), st);
    return 0;
  }
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -ENOENT;
  volume.ResetLastError();
  DirEntry entry = LookupPath(volume, *p);
  if (entry.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  OpenFile* open = entry.IsFolder() || entry.IsRoot() ? nullptr : session.OpenFileOf(entry);
  FillStat(session, entry, open != nullptr ? open->file->GetSize() : entry.Size(), st);
  return 0;
}

int OpReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -ENOENT;
  volume.ResetLastError();
  if (!p->empty()) {
    DirEntry folder = LookupPath(volume, *p);
    if (folder.IsEmpty()) return -ErrnoOf(volume, ENOENT);
    if (!folder.IsFolder()) return -ENOTDIR;
  }
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  TWLFindData record{};
  std::unique_ptr<FindState> find = FindState::FindFirst(volume, *p, u"*", false, record);
  // The find state bounds a folder's entries itself; the count here only guards the loop.
  for (uint32_t listed = 0;
       record.status == TWL_FIND_ENTRY && listed <= FindState::kMaxEntriesPerFolder; ++listed) {
    char16_t name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(name, record.displayName);
    std::u16string_view view(name);
    // A name the system cannot show as one path component is left out.
    if (view != u"." && view != u".." && !view.empty() && view.find(u'/') == view.npos) {
      std::optional<std::string> text = vesp::platform::Utf16ToUtf8(view);
      if (text &&
          fill(buffer, text->c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
        break;
      }
    }
    if (!find) break;
    find->FindNext(record);
  }
  return 0;
}

int OpenWith(const char* path, fuse_file_info* fi, uint32_t flags) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -EINVAL;
  volume.ResetLastError();
  bool create = (flags & kOpenCreateOrTruncate) != 0;
  // Only a file that is open already needs looking up first (to share its stream);
  // otherwise the open's own lookup is the only one.
  OpenFile* handle = nullptr;
  if (!session.open.empty()) {
    DirEntry entry = LookupPath(volume, *p);
    if (entry.IsEmpty() && !create) return -ErrnoOf(volume, ENOENT);
    if (!entry.IsEmpty() && (entry.IsFolder() || entry.IsRoot())) return -EISDIR;
    if (!entry.IsEmpty()) handle = session.OpenFileOf(entry);
  }
  if (handle == nullptr) {
    auto made = std::make_unique<OpenFile>();
    made->file = OpenFileStream(volume, *p, flags);
    if (!made->file) return -ErrnoOf(volume, ENOENT);
    if (create) {
      // Just made (or emptied): what the kernel asks next needs no lookup.
      std::array<uint8_t, 11> name11;
      name11.fill('F');
      made->entry = NewDirEntry(volume, kAttrArchive, 0, name11, u"");
      made->entry.locator = made->file->Locator();
      made->entry.locator.byteOffset |= made->entry.locator.IsEmpty() ? 1 : 0;
      made->entryKnown = true;
    }
    session.open.insert(made.get());
    handle = made.release();
  } else if (create) {
    int result = Resize(session, *handle->file, 0);
    if (result != 0) return result;
  }
  ++handle->opens;
  fi->fh = reinterpret_cast<uintptr_t>(handle);
  if ((fi->flags & O_TRUNC) != 0 && !create) {
    int result = Resize(session, *handle->file, 0);
    if (result != 0) return result;
  }
  return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) { return OpenWith(path, fi, 0); }

int OpCreate(const char* path, mode_t, fuse_file_info* fi) {
  return OpenWith(path, fi, kOpenCreateOrTruncate);
}

int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr || offset < 0) return -EINVAL;
  CFile& file = *handle->file;
  uint32_t fileSize = file.GetSize();
  if (static_cast<uint64_t>(offset) >= fileSize) return 0;
  uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(size, fileSize - static_cast<uint64_t>(offset)));
  session.volume->ResetLastError();
  file.SetPosition(static_cast<uint32_t>(offset));
  uint32_t done = file.Read(buffer, count);
  if (done < count && file.HadError()) return -ErrnoOf(*session.volume);
  return static_cast<int>(done);
}

int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr || offset < 0) return -EINVAL;
  if (static_cast<uint64_t>(offset) + size > kMaxFileSize) return -EFBIG;
  CFile& file = *handle->file;
  session.volume->ResetLastError();
  uint32_t fileSize = file.GetSize();
  if (static_cast<uint64_t>(offset) > fileSize) {
    file.SetPosition(fileSize);
    if (!WriteZeros(file, static_cast<uint64_t>(offset) - fileSize))
      return -ErrnoOf(*session.volume);
  }
  file.SetPosition(static_cast<uint32_t>(offset));
  if (!file.Write(buffer, static_cast<uint32_t>(size))) return -ErrnoOf(*session.volume);
  // The entry carries the size at once, so that a look at the folder sees it.
  if (file.GetSize() != fileSize && !file.FlushSize()) return -ErrnoOf(*session.volume);
  return static_cast<int>(size);
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  session.volume->ResetLastError();
  if (OpenFile* handle = HandleOf(fi)) return Resize(session, *handle->file, size);
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -EINVAL;
  DirEntry entry = LookupPath(*session.volume, *p);
  if (entry.IsEmpty()) return -ErrnoOf(*session.volume, ENOENT);
  if (entry.IsFolder()) return -EISDIR;
  if (OpenFile* open = session.OpenFileOf(entry)) return Resize(session, *open->file, size);
  std::unique_ptr<CFile> file = OpenFileStream(*session.volume, *p, 0);
  if (!file) return -ErrnoOf(*session.volume);
  return Resize(session, *file, size);
}

int OpRelease(const char*, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr) return 0;
  if (--handle->opens > 0) return 0;
  session.open.erase(handle);
  // Closing the file writes its size into its entry when it changed.
  delete handle;
  return 0;
}

int OpFlush(const char*, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr || session.readOnly) return 0;
  return handle->file->FlushSize() ? 0 : -ErrnoOf(*session.volume);
}

int OpFsync(const char*, int, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  if (session.readOnly) return 0;
  OpenFile* handle = HandleOf(fi);
  if (handle != nullptr && !handle->file->FlushSize()) return -ErrnoOf(*session.volume);
  session.volume->FlushFsInfo();
  return session.container->Sync() ? 0 : -EIO;
}

int OpMkdir(const char* path, mode_t) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -EINVAL;
  session.volume->ResetLastError();
  return MakeFolder(*session.volume, *p) ? 0 : -ErrnoOf(*session.volume);
}

bool FolderIsEmpty(FatVolume& volume, const std::u16string& path) {
  TWLFindData record{};
  std::unique_ptr<FindState> find = FindState::FindFirst(volume, path, u"*", false, record);
  for (int step = 0; record.status == TWL_FIND_ENTRY && step < 3; ++step) {
    char16_t name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(name, record.displayName);
    std::u16string_view view(name);
    if (view != u"." && view != u"..") return false;
    if (!find) break;
    find->FindNext(record);
  }
  return true;
}

int RemoveWith(const char* path, bool folder) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::optional<std::u16string> p = VolumePath(path);
  if (!p || p->empty()) return -EINVAL;
  volume.ResetLastError();
  DirEntry entry = LookupPath(volume, *p);
  if (entry.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  if (entry.IsFolder() != folder) return folder ? -ENOTDIR : -EISDIR;
  if (folder && !FolderIsEmpty(volume, *p)) return -ENOTEMPTY;
  return DeleteEntry(volume, *p) ? 0 : -ErrnoOf(volume);
}

int OpUnlink(const char* path) { return RemoveWith(path, false); }
int OpRmdir(const char* path) { return RemoveWith(path, true); }

int OpRename(const char* from, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::optional<std::u16string> source = VolumePath(from);
  std::optional<std::u16string> target = VolumePath(to);
  if (!source || !target || source->empty() || target->empty()) return -EINVAL;
  volume.ResetLastError();
  DirEntry moving = LookupPath(volume, *source);
  if (moving.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  DirEntry existing = LookupPath(volume, *target);
  if (!existing.IsEmpty() && !(existing.locator == moving.locator)) {
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (existing.IsFolder() != moving.IsFolder()) return existing.IsFolder() ? -EISDIR : -ENOTDIR;
    if (existing.IsFolder() && !FolderIsEmpty(volume, *target)) return -ENOTEMPTY;
    if (!DeleteEntry(volume, *target)) return -ErrnoOf(volume);
  }
  volume.ResetLastError();
  auto [sourceFolder, sourceName] = SplitPath(*source);
  auto [targetFolder, targetName] = SplitPath(*target);
  std::u16string current = *source;
  if (sourceFolder != targetFolder) {
    if (!MoveEntry(volume, current, targetFolder)) return -ErrnoOf(volume);
    current = targetFolder.empty() ? sourceName : targetFolder + u"\\" + sourceName;
  }
  if (sourceName != targetName && !RenameEntry(volume, current, targetName)) {
    return -ErrnoOf(volume);
  }
  return 0;
}

int OpStatfs(const char*, struct statvfs* st) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = volume.ClusterSize();
  st->f_frsize = volume.ClusterSize();
  st->f_blocks = volume.Geometry().heldClusterCount;  // a cut-off volume is what it holds
  st->f_bfree = volume.FreeCount();
  st->f_bavail = st->f_bfree;
  st->f_namemax = kMaxLongNameChars;
  return 0;
}

int OpUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -EINVAL;
  if (p->empty()) return 0;  // the root has no entry to stamp
  FatVolume& volume = *session.volume;
  volume.ResetLastError();
  OpenFile* handle = HandleOf(fi);
  // An open file's stamps are known without a lookup; they follow what is written here.
  DirEntry looked;
  if (handle == nullptr || !handle->entryKnown) {
    looked = LookupPath(volume, *p);
    if (looked.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  }
  DirEntry& entry = handle != nullptr && handle->entryKnown ? handle->entry : looked;
  // [0] last access (a date only on FAT), [1] last write. The kernel stamps every file it
  // wrote back when it is closed; a stamp the entry holds already (FAT counts in two
  // seconds) is not written again.
  const uint32_t selectors[2] = {1, 2};
  const size_t dateFields[2] = {entry_field::kAccessDate, entry_field::kWriteDate};
  for (int i = 0; i < 2; ++i) {
    if (times != nullptr && times[i].tv_nsec == UTIME_OMIT) continue;
    time_t value =
        times == nullptr || times[i].tv_nsec == UTIME_NOW ? time(nullptr) : times[i].tv_sec;
    vesp::raw::TWLDateTime stamp = StampOf(value);
    DosStamp packed = PackDosDateTime(stamp);
    bool sameDate = platform::LoadLe16(entry.bytes.data() + dateFields[i]) == packed.date;
    bool sameTime =
        i == 0 || platform::LoadLe16(entry.bytes.data() + entry_field::kWriteTime) == packed.time;
    if (sameDate && sameTime) continue;
    SetDateTime(volume, *p, selectors[i], stamp);
    if (volume.LastError() != 0) return -ErrnoOf(volume);
    if (i == 0) {
      PackAccessDate(entry.bytes, stamp);
    } else {
      PackWriteTime(entry.bytes, stamp);
    }
  }
  return 0;
}

// The owner's write bit is the entry's read-only attribute; the other bits have no
// place on FAT and are taken as they come.
int OpChmod(const char* path, mode_t mode, fuse_file_info*) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -EINVAL;
  if (p->empty()) return 0;
  FatVolume& volume = *session.volume;
  volume.ResetLastError();
  uint8_t attributes = GetAttributes(volume, *p);
  if (attributes == 0xFF) return -ErrnoOf(volume, ENOENT);
  uint8_t wanted = (mode & S_IWUSR) != 0 ? attributes & ~kAttrReadOnly : attributes | kAttrReadOnly;
  if (wanted != attributes) SetAttributes(volume, *p, wanted);
  return volume.LastError() == 0 ? 0 : -ErrnoOf(volume);
}

int OpChown(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  Impl& session = Session();
  bool sameOwner = uid == static_cast<uid_t>(-1) || uid == session.uid;
  bool sameGroup = gid == static_cast<gid_t>(-1) || gid == session.gid;
  return sameOwner && sameGroup ? 0 : -EPERM;
}

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.truncate = OpTruncate;
  ops.release = OpRelease;
  ops.flush = OpFlush;
  ops.fsync = OpFsync;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.statfs = OpStatfs;
  ops.utimens = OpUtimens;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  return ops;
}

const fuse_operations kOperations = MakeOperations();

}  // namespace

std::unique_ptr<FatFuseSession> FatFuseSession::Start(std::shared_ptr<ContainerVolume> source,
                                                      const std::string& mountPoint, bool readOnly,
                                                      int32_t& status) {
  status = TWL_STATUS_UNSUPPORTED_HEADER;
  std::unique_ptr<FatFuseSession> session(new FatFuseSession());
  session->impl_ = std::make_unique<Impl>();
  Impl& impl = *session->impl_;
  impl.readOnly = readOnly;
  impl.uid = geteuid();
  impl.gid = getegid();
  session->mountPoint_ = mountPoint;
  session->containerDevice_ = source->device();
  session->containerInode_ = source->inode();
  ContainerVolume* container = source.get();
  impl.volume = MountFatVolume(container);
  if (!impl.volume) return nullptr;
  impl.containerOwner = std::move(source);
  impl.container = container;

  status = TWL_STATUS_GENERAL_FAILURE;
  struct stat folder {};
  if (lstat(mountPoint.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return nullptr;
  session->fuse_ = MountFuseSession(mountPoint, "vesp", readOnly, kOperations, &impl);
  if (session->fuse_ == nullptr) return nullptr;
  // The loop runs before the folder is looked at: the kernel asks the session itself.
  session->loop_ = std::thread([raw = session.get()] { raw->Loop(); });
  struct stat mounted {};
  if (stat(mountPoint.c_str(), &mounted) != 0 || mounted.st_dev == folder.st_dev) {
    // Not served after all: taken away again; the destructor ends the loop.
    SystemUnmount(mountPoint, true);
    session->unmounted_ = true;
    return nullptr;
  }
  session->mountDevice_ = mounted.st_dev;
  status = TWL_STATUS_OK;
  return session;
}

void FatFuseSession::Loop() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (config != nullptr) {
    fuse_loop_cfg_set_max_threads(config, 8);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
  }
  {
    std::lock_guard<std::mutex> guard(impl_->endLock);
    ended_ = true;
  }
  impl_->endSignal.notify_all();
}

bool FatFuseSession::WaitForEnd(int timeoutMs) {
  std::unique_lock<std::mutex> guard(impl_->endLock);
  return impl_->endSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [this] { return ended_.load(); });
}

int32_t FatFuseSession::Unmount(bool force) {
  return UnmountSession(mountPoint_, mountDevice_, force, unmounted_);
}

void FatFuseSession::FlushAll() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->readOnly) return;
  for (OpenFile* handle : impl_->open) handle->file->FlushSize();
  impl_->volume->FlushFsInfo();
  impl_->container->Sync();
}

void FatFuseSession::Abort() { AbortFuseConnection(mountDevice_); }

bool FatFuseSession::StopForExit(int waitMs) {
  if (fuse_ == nullptr) return true;
  if (!unmounted_) Unmount(true);
  if (WaitForEnd(waitMs)) return true;
  FlushAll();
  Abort();
  return WaitForEnd(100);
}

FatFuseSession::~FatFuseSession() {
  if (fuse_ != nullptr) {
    if (!unmounted_) Unmount(true);
    if (!WaitForEnd(2000)) {
      FlushAll();
      Abort();
    }
    if (loop_.joinable()) {
      if (WaitForEnd(5000)) {
        loop_.join();
      } else {
        // Still blocked in the kernel: the loop keeps what it uses, and the process's end
        // cuts the connection.
        loop_.detach();
        (void)impl_.release();
        return;
      }
    }
    // The mount is gone by now, so this only closes the session's connection. It must not
    // reach the folder, where a later mount of the same letter may live already: a
    // connection that is still up is cut first.
    pollfd state{fuse_session_fd(fuse_get_session(fuse_)), 0, 0};
    if (poll(&state, 1, 0) != 1 || (state.revents & POLLERR) == 0) Abort();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
  }
  if (impl_) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (OpenFile* handle : impl_->open) delete handle;
    impl_->open.clear();
    impl_->volume.reset();  // writes the counters
    if (impl_->container != nullptr) impl_->container->Sync();
    impl_->containerOwner.reset();  // closes the container unless its drive still holds it
  }
}

}  // namespace vesp::driver
