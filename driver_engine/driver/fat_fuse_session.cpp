#define FUSE_USE_VERSION 312
#include "driver_engine/driver/fat_fuse_session.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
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
#include <unordered_map>
#include <vector>

#include "driver_engine/driver/fuse_unmount.h"
#include "platform/byte_order.h"
#include "platform/utf16.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_codes.h"
#include "raw_engine/fat/fat_datetime.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"
#include "raw_engine/fat/volume_ops.h"

extern char** environ;

namespace vesp::driver {

using namespace VespRawDetail;

namespace {

constexpr double kCacheSeconds = 60.0;
constexpr uint32_t kZeroChunk = 64 * 1024;
// The kernel may send writes of up to 1 MiB and read ahead as far.
constexpr unsigned kMaxTransfer = 1024 * 1024;
// Inode numbers: the root is 1; a folder is known by its first cluster (two folders with
// one cluster are one folder, which lets tools see a crafted loop), a file by the place
// of its entry. The two ranges cannot meet: clusters stay below 2^28.
constexpr uint64_t kFolderInoBase = 16;
constexpr uint64_t kFileInoBase = uint64_t(1) << 32;
constexpr uint64_t kAliasInoBit = uint64_t(1) << 62;
// The names libfuse gives files it hides.
constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";

// Every open of one file shares one stream, so that what one program writes the others
// see at once (size and chain included); each call sets the position it needs.
struct OpenFile {
  std::unique_ptr<CFile> file;
  uint32_t opens = 0;
  // Attributes and times for the kernel, looked up when it first asks.
  DirEntry entry;
};

// A listing comes with its folder's handle alone: the folder's path is kept there.
struct OpenFolder {
  std::u16string path;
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
  // Every folder the kernel holds open: a session may end before their releases arrive.
  std::set<OpenFolder*> folders;
  // A renamed file's entry moves to a new place; it keeps the inode number it had, here
  // under the byte offset of its new entry.
  std::unordered_map<uint64_t, uint64_t> movedInodes;
  // Open files whose entry is gone, under the hidden name the library gave each.
  std::unordered_map<std::u16string, OpenFile*> hidden;

  OpenFile* HiddenFile(const std::u16string& path) const {
    if (hidden.empty()) return nullptr;
    auto found = hidden.find(SplitPath(path).second);
    return found != hidden.end() ? found->second : nullptr;
  }

  OpenFile* OpenFileOf(const DirEntry& entry) const {
    for (OpenFile* handle : open) {
      const CFile& file = *handle->file;
      if (!file.IsDetached() && !file.IsUnlinked() && file.Locator() == entry.locator)
        return handle;
    }
    return nullptr;
  }
  uint64_t FileInode(const EntryLocator& at) const {
    auto moved = movedInodes.find(at.byteOffset);
    return moved != movedInodes.end() ? moved->second : kFileInoBase + at.byteOffset / kEntryBytes;
  }
  uint64_t InodeOf(const DirEntry& entry) const {
    if (entry.IsRoot()) return FUSE_ROOT_ID;
    if (entry.IsFolder() && volume->IsDataCluster(entry.FirstCluster()))
      return kFolderInoBase + entry.FirstCluster();
    return FileInode(entry.locator);
  }
  // The library's settings, which it reads for each reply after the operation that leads
  // to it returns (on the session's one thread): see KeepAnswer.
  fuse_config* config = nullptr;
  fuse* library = nullptr;
  // Entries (by inode number) that were reached through a spelling other than their own,
  // and folders (by path) reached so: no answer about them is kept from then on.
  std::set<uint64_t> aliasedInodes;
  std::set<std::u16string> aliasFolders;
  // Paths whose kernel attributes and pages are to be dropped, by a thread of their own:
  // the kernel may have to wait for a read of that file, which only this session's loop
  // can answer.
  std::mutex forgetLock;
  std::condition_variable forgetSignal;
  std::vector<std::string> toForget;
  bool forgetterStops = false;
  std::thread forgetter;

  ~Impl() { StopForgetting(); }

  void Forget(std::string path) {
    if (library == nullptr) return;
    std::lock_guard<std::mutex> guard(forgetLock);
    if (!forgetter.joinable()) {
      forgetter = std::thread([this] {
        std::unique_lock<std::mutex> held(forgetLock);
        for (;;) {
          forgetSignal.wait(held, [this] { return forgetterStops || !toForget.empty(); });
          if (forgetterStops) return;
          std::vector<std::string> paths;
          paths.swap(toForget);
          held.unlock();
          for (const std::string& one : paths) fuse_invalidate_path(library, one.c_str());
          held.lock();
        }
      });
    }
    toForget.push_back(std::move(path));
    forgetSignal.notify_one();
  }
  void StopForgetting() {
    {
      std::lock_guard<std::mutex> guard(forgetLock);
      forgetterStops = true;
    }
    forgetSignal.notify_all();
    if (forgetter.joinable()) forgetter.join();
  }
  std::mutex endLock;
  std::condition_variable endSignal;
};

namespace {

using Impl = FatFuseSession::Impl;

Impl& Session() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

// What a local file system answers for each of the FAT layer's codes; `fallback` when the
// layer left none.
int ErrnoOf(const FatVolume& volume, int fallback = EIO) {
  switch (volume.LastError()) {
    case kFatOk:
      return fallback;
    case kFatNoMemory:
      return ENOMEM;
    case kFatNameExists:
      return EEXIST;
    case kFatInvalidName:
    case kFatInvalidArgument:
      return EINVAL;
    case kFatVolumeFull:
    case kFatFolderFull:
      return ENOSPC;
    case kFatNotFound:
    case kFatFolderMissing:
      return ENOENT;
    case kFatReadOnly:
      return EROFS;
    case kFatChainMismatch:  // a chain shorter than its file's size
    case kFatCorrupt:
    case kFatIoError:
    default:
      return EIO;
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

// 0, or ENAMETOOLONG when a part of the path is longer than a long name can be.
int PathLengthError(const std::u16string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    if (end - start > kMaxLongNameChars) return ENAMETOOLONG;
    start = end + 1;
  }
  return 0;
}

// The path as VolumePath gives it, or the negative code for the caller: ENAMETOOLONG for a
// part too long, `otherwise` for a path that cannot be a volume path.
int ParsePath(const char* path, std::u16string& out, int otherwise = EINVAL) {
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -otherwise;
  if (int error = PathLengthError(*p)) return -error;
  out = std::move(*p);
  return 0;
}

time_t TimeOf(const VespRawDetail::TWLDateTime& stamp) {
  std::tm parts{};
  parts.tm_year = stamp.year - 1900;
  parts.tm_mon = stamp.month - 1;
  parts.tm_mday = stamp.day;
  parts.tm_hour = stamp.hour;
  parts.tm_min = stamp.minute;
  parts.tm_sec = stamp.second;
  // The stamp is local time. mktime would read the zone's file again for every call (each
  // stat of a file); the offset comes from localtime_r instead, at the moment itself (the
  // second look covers an offset that changes between the stamp read as UTC and it).
  const time_t asUtc = timegm(&parts);
  if (asUtc == static_cast<time_t>(-1)) return 0;
  time_t value = asUtc;
  for (int look = 0; look < 2; ++look) {
    std::tm local{};
    if (localtime_r(&value, &local) == nullptr) return 0;
    value = asUtc - local.tm_gmtoff;
  }
  return value;
}

VespRawDetail::TWLDateTime StampOf(time_t value) {
  std::tm parts{};
  localtime_r(&value, &parts);
  VespRawDetail::TWLDateTime stamp{};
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
  st->st_ino = session.InodeOf(entry);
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

// 0, or -ENOSPC when growing the file to `end` bytes needs more clusters than are free:
// refused before anything is written, so that a far write or a grown size does not fill
// the volume with zeros only to fail.
int RoomToGrow(Impl& session, CFile& file, uint64_t end) {
  FatVolume& volume = *session.volume;
  const uint64_t cs = volume.ClusterSize();
  const uint64_t held = (uint64_t(file.GetSize()) + cs - 1) / cs;
  const uint64_t needed = (end + cs - 1) / cs;
  return needed > held && needed - held > volume.FreeCount() ? -ENOSPC : 0;
}

// Writes bytes [from, from + count) of the entry back to its place, unless the entry is
// gone (a file deleted while open keeps its stamps in memory only).
int StoreEntryField(Impl& session, const DirEntry& entry, const OpenFile* open, size_t from,
                    uint32_t count) {
  if (open != nullptr && (open->file->IsUnlinked() || open->file->IsDetached())) return 0;
  EntryLocator field{entry.locator.byteOffset + from, entry.locator.sectorSize, 0};
  if (!WriteEntryBytes(*session.volume, field, entry.bytes.data() + from, count))
    return -ErrnoOf(*session.volume);
  return 0;
}

// A file written to carries the time of its last write, as on a local file system. FAT
// counts in two seconds: most writes find the stamp there already and write nothing.
int StampWriteTime(Impl& session, OpenFile& handle) {
  if (handle.file->IsDetached()) return 0;
  const ShortEntryBytes before = handle.entry.bytes;
  PackWriteTime(handle.entry.bytes, StampOf(time(nullptr)));
  if (std::memcmp(before.data() + entry_field::kWriteTime,
                  handle.entry.bytes.data() + entry_field::kWriteTime, 4) == 0)
    return 0;
  handle.entry.locator = handle.file->Locator();
  return StoreEntryField(session, handle.entry, &handle, entry_field::kWriteTime, 4);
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
    if (int error = RoomToGrow(session, file, target)) return error;
    file.SetPosition(current);
    if (!WriteZeros(file, target - current)) return -ErrnoOf(*session.volume);
  }
  if (!file.FlushSize()) return -ErrnoOf(*session.volume);
  return 0;
}

// The kernel keeps what it is told about a name (entry, attributes, pages) per spelling:
// a spelling other than the entry's own (another case, the short name) would show a
// change made through the own spelling only once that timed out. Answers for such a
// spelling are not kept, and its opens start without cached pages; for every other name
// they are kept, as nothing but this session changes the volume.
void KeepAnswer(Impl& session, bool ownSpelling) {
  if (session.config == nullptr) return;  // (no library: the operations called directly)
  const double seconds = ownSpelling ? kCacheSeconds : 0.0;
  session.config->entry_timeout = seconds;
  session.config->attr_timeout = seconds;
  session.config->kernel_cache = ownSpelling ? 1 : 0;
}

// The path of `entry`, found at `p`, as its own names spell it ("/a/b"): the name the
// kernel knows it by unless it was reached otherwise.
std::string OwnSpelling(FatVolume& volume, const std::u16string& p, const DirEntry& entry) {
  std::u16string own;
  size_t start = 0;
  // One lookup per part of the path: only for a path that did not spell its entries.
  for (size_t slash = p.find(u'\\'); slash != std::u16string::npos; slash = p.find(u'\\', start)) {
    const DirEntry folder = LookupPath(volume, p.substr(0, slash));
    own.push_back(u'/');
    if (folder.IsEmpty()) {
      own.append(p, start, slash - start);
    } else {
      own.append(DisplayName(folder));
    }
    start = slash + 1;
  }
  own.push_back(u'/');
  own.append(DisplayName(entry));
  return vesp::platform::Utf16ToUtf8(own).value_or(std::string());
}

// Whether `p` lies in a folder that was reached by a spelling other than its own.
bool UnderAliasFolder(const Impl& session, const std::u16string& p) {
  for (const std::u16string& folder : session.aliasFolders) {
    if (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 &&
        p[folder.size()] == u'\\')
      return true;
  }
  return false;
}

// Whether `p` reaches `entry` by the spelling of its own names. When it does not, the
// entry's own spelling may hold attributes and pages in the kernel that a change through
// this spelling would leave stale: they are dropped, and no answer about the entry is
// kept from now on.
bool SpellsItsEntry(Impl& session, const std::u16string& p, const DirEntry& entry) {
  if (p.empty()) return true;
  const bool own = SplitPath(p).second == DisplayName(entry) && !UnderAliasFolder(session, p);
  const uint64_t inode = session.InodeOf(entry);
  if (own) return session.aliasedInodes.count(inode) == 0;
  if (session.aliasedInodes.insert(inode).second) {
    if (entry.IsFolder()) session.aliasFolders.insert(p);
    std::string spelled = OwnSpelling(*session.volume, p, entry);
    if (!spelled.empty()) session.Forget(std::move(spelled));
  } else if (entry.IsFolder()) {
    session.aliasFolders.insert(p);
  }
  return false;
}

void* OpInit(fuse_conn_info* conn, fuse_config* config) {
  Impl& session = *static_cast<Impl*>(fuse_get_context()->private_data);
  session.config = config;
  session.library = fuse_get_context()->fuse;
  config->kernel_cache = 1;
  config->attr_timeout = kCacheSeconds;
  config->entry_timeout = kCacheSeconds;
  // No answer "does not exist" is kept: the volume ignores case, so a name the kernel
  // was told is missing exists as soon as any spelling of it is made, and the kernel
  // would go on taking the name for missing (a stat failing, an open taken for a
  // creation) where it knows only the spelling it asked for.
  config->negative_timeout = 0;
  // A file removed (or replaced by a rename) while open: the library first renames it to
  // a hidden name, which the session takes as the removal of its entry. The name lives
  // only in the session, so it never reaches the folder; the FAT layer keeps the file's
  // clusters until its last handle closes, and the library's removal of the hidden name
  // then only forgets it. Calls on an open file come with its handle alone.
  config->hard_remove = 0;
  config->nullpath_ok = 1;
  config->use_ino = 1;
  config->readdir_ino = 0;
  conn->max_write = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  conn->want |= FUSE_CAP_ASYNC_READ;
  // No write-back cache: with it the kernel takes writes the volume may have no room for
  // and reports the failure only at close. Every write reaches the session, which answers
  // ENOSPC or EFBIG for it; reads keep the kernel's page cache (kernel_cache), which
  // nothing else can make stale while the volume is mounted.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  if (OpenFile* handle = HandleOf(fi)) {
    // Every open knows its entry; the place follows renames of the file.
    handle->entry.locator = handle->file->Locator();
    FillStat(session, handle->entry, handle->file->GetSize(), st);
    return 0;
  }
  std::u16string p;
  if (int error = ParsePath(path, p, ENOENT)) return error;
  if (OpenFile* handle = session.HiddenFile(p)) {
    FillStat(session, handle->entry, handle->file->GetSize(), st);
    return 0;
  }
  volume.ResetLastError();
  DirEntry entry = LookupPath(volume, p);
  if (entry.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  OpenFile* open = entry.IsFolder() || entry.IsRoot() ? nullptr : session.OpenFileOf(entry);
  if (open != nullptr) open->entry.locator = entry.locator;
  FillStat(session, entry, open != nullptr ? open->file->GetSize() : entry.Size(), st);
  // A name that reaches the entry without being its own spelling (another case, or the
  // short name) shows another inode number: to programs such as mv, `readme` and
  // `README` must not be one file, or a change of case could never be asked for.
  if (!p.empty() && SplitPath(p).second != DisplayName(entry)) st->st_ino |= kAliasInoBit;
  KeepAnswer(session, SpellsItsEntry(session, p, entry));
  return 0;
}

OpenFolder* FolderHandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<OpenFolder*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

int OpOpendir(const char* path, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  auto folder = std::make_unique<OpenFolder>();
  if (int error = ParsePath(path, folder->path, ENOENT)) return error;
  if (!folder->path.empty()) {
    session.volume->ResetLastError();
    DirEntry entry = LookupPath(*session.volume, folder->path);
    if (entry.IsEmpty()) return -ErrnoOf(*session.volume, ENOENT);
    if (!entry.IsFolder()) return -ENOTDIR;
  }
  session.folders.insert(folder.get());
  fi->fh = reinterpret_cast<uintptr_t>(folder.release());
  return 0;
}

int OpReleasedir(const char*, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  OpenFolder* handle = FolderHandleOf(fi);
  if (session.folders.erase(handle) != 0) delete handle;
  return 0;
}

int OpReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  OpenFolder* handle = FolderHandleOf(fi);
  if (handle == nullptr) return -EBADF;
  const std::u16string* p = &handle->path;
  volume.ResetLastError();
  if (!p->empty()) {
    DirEntry folder = LookupPath(volume, *p);
    if (folder.IsEmpty()) return -ErrnoOf(volume, ENOENT);
    if (!folder.IsFolder()) return -ENOTDIR;
    // A folder that leads back to one above it would make every walk of the tree endless.
    if (PathRevisitsFolder(volume, *p)) return -EIO;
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
  std::u16string path16;
  if (int error = ParsePath(path, path16)) return error;
  const std::u16string* p = &path16;
  volume.ResetLastError();
  bool create = (flags & kOpenCreateOrTruncate) != 0;
  // The folder is read once: a creation finds an existing file in the same reading that
  // would make the new entry, an open looks the file up. An existing file shares the
  // stream of an open of it; its entry serves the attributes the kernel asks for next.
  OpenFile* handle = nullptr;
  DirEntry found;
  DirEntry made;
  if (create) {
    made = CreateEntry(volume, *p, kAttrArchive, nullptr, &found);
    if (made.IsEmpty() && found.IsEmpty()) return -ErrnoOf(volume);
  } else {
    found = LookupPath(volume, *p);
    if (found.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  }
  // The kernel creates where it holds no entry of that spelling; the volume may still
  // hold the name in another case: that file is opened as an open without O_CREAT would.
  const bool truncate = (fi->flags & O_TRUNC) != 0;
  if (!found.IsEmpty()) {
    if (create && (fi->flags & O_EXCL) != 0) return -EEXIST;
    if (found.IsFolder() || found.IsRoot()) return -EISDIR;
    handle = session.OpenFileOf(found);
  }
  KeepAnswer(session,
             found.IsEmpty() ? !UnderAliasFolder(session, *p) : SpellsItsEntry(session, *p, found));
  if (handle == nullptr) {
    auto opened = std::make_unique<OpenFile>();
    opened->file = std::make_unique<CFile>(volume, flags, made.IsEmpty() ? found : made);
    opened->entry = found;
    if (create && !found.IsEmpty() && truncate) {
      opened->file->SetPosition(0);
      if (!opened->file->Truncate()) return -ErrnoOf(volume);
    }
    if (create && (found.IsEmpty() || truncate)) {
      // Just made (or emptied): what the kernel asks next needs no lookup.
      std::array<uint8_t, 11> name11;
      name11.fill('F');
      opened->entry = NewDirEntry(volume, kAttrArchive, 0, name11, u"");
      opened->entry.locator = opened->file->Locator();
      opened->entry.locator.byteOffset |= opened->entry.locator.IsEmpty() ? 1 : 0;
    }
    session.open.insert(opened.get());
    handle = opened.release();
  }
  ++handle->opens;
  fi->fh = reinterpret_cast<uintptr_t>(handle);
  if (truncate && (handle->file->GetSize() != 0 || !create)) {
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
  // A FAT file ends at 4 GiB - 1: a write reaching past that is cut there, and one that
  // starts there is refused.
  if (static_cast<uint64_t>(offset) >= kMaxFileSize) return size == 0 ? 0 : -EFBIG;
  size =
      static_cast<size_t>(std::min<uint64_t>(size, kMaxFileSize - static_cast<uint64_t>(offset)));
  if (size == 0) return 0;
  CFile& file = *handle->file;
  session.volume->ResetLastError();
  uint32_t fileSize = file.GetSize();
  if (RoomToGrow(session, file, static_cast<uint64_t>(offset) + size) != 0) {
    // As much as the free clusters hold is written; the next write gets ENOSPC.
    const uint64_t cs = session.volume->ClusterSize();
    const uint64_t room = ((uint64_t(fileSize) + cs - 1) / cs + session.volume->FreeCount()) * cs;
    if (room <= static_cast<uint64_t>(offset)) return -ENOSPC;
    size = static_cast<size_t>(std::min<uint64_t>(size, room - static_cast<uint64_t>(offset)));
  }
  if (static_cast<uint64_t>(offset) > fileSize) {
    file.SetPosition(fileSize);
    if (!WriteZeros(file, static_cast<uint64_t>(offset) - fileSize))
      return -ErrnoOf(*session.volume);
  }
  file.SetPosition(static_cast<uint32_t>(offset));
  if (!file.Write(buffer, static_cast<uint32_t>(size))) {
    // The bytes that went in before the failure stay, and the entry's size covers them:
    // a short write, as a local file system answers.
    const int error = ErrnoOf(*session.volume);
    const uint32_t reached = file.Position();
    if (reached <= static_cast<uint64_t>(offset)) return -error;
    if (file.GetSize() != fileSize && !file.FlushSize()) return -ErrnoOf(*session.volume);
    StampWriteTime(session, *handle);
    return static_cast<int>(reached - static_cast<uint64_t>(offset));
  }
  // The entry carries the size at once, so that a look at the folder sees it.
  if (file.GetSize() != fileSize && !file.FlushSize()) return -ErrnoOf(*session.volume);
  if (int error = StampWriteTime(session, *handle)) return error;
  return static_cast<int>(size);
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  session.volume->ResetLastError();
  if (OpenFile* handle = HandleOf(fi)) {
    const int error = Resize(session, *handle->file, size);
    return error != 0 ? error : StampWriteTime(session, *handle);
  }
  std::u16string path16;
  if (int error = ParsePath(path, path16)) return error;
  const std::u16string* p = &path16;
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
  for (auto it = session.hidden.begin(); it != session.hidden.end();) {
    it = it->second == handle ? session.hidden.erase(it) : std::next(it);
  }
  // Closing the file writes its size into its entry when it changed.
  delete handle;
  return 0;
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
  std::u16string p;
  if (int error = ParsePath(path, p)) return error;
  session.volume->ResetLastError();
  return MakeFolder(*session.volume, p) ? 0 : -ErrnoOf(*session.volume);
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
  std::u16string path16;
  if (int error = ParsePath(path, path16)) return error;
  const std::u16string* p = &path16;
  if (p->empty()) return -EBUSY;  // the root
  if (!folder && session.hidden.erase(SplitPath(*p).second) > 0) return 0;
  volume.ResetLastError();
  DirEntry entry = LookupPath(volume, *p);
  if (entry.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  if (entry.IsFolder() != folder) return folder ? -ENOTDIR : -EISDIR;
  if (folder && !FolderIsEmpty(volume, *p)) return -ENOTEMPTY;
  if (!DeleteEntry(volume, *p)) return -ErrnoOf(volume);
  session.movedInodes.erase(entry.locator.byteOffset);
  return 0;
}

int OpUnlink(const char* path) { return RemoveWith(path, false); }
int OpRmdir(const char* path) { return RemoveWith(path, true); }

int OpRename(const char* from, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  FatVolume& volume = *session.volume;
  std::u16string sourcePath, targetPath;
  if (int error = ParsePath(from, sourcePath)) return error;
  if (int error = ParsePath(to, targetPath)) return error;
  const std::u16string* source = &sourcePath;
  const std::u16string* target = &targetPath;
  if (source->empty() || target->empty()) return -EBUSY;
  volume.ResetLastError();
  DirEntry moving = LookupPath(volume, *source);
  if (moving.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  if (OpenFile* handle = moving.IsFolder() ? nullptr : session.OpenFileOf(moving)) {
    const std::u16string& newName = SplitPath(*target).second;
    if (newName.rfind(kHiddenPrefix, 0) == 0 && LookupPath(volume, *target).IsEmpty()) {
      // The library hides a file that is removed while open: its entry goes now.
      volume.ResetLastError();
      if (!DeleteEntry(volume, *source)) return -ErrnoOf(volume);
      session.movedInodes.erase(moving.locator.byteOffset);
      session.hidden[newName] = handle;
      return 0;
    }
  }
  if (moving.IsFolder()) {
    // `mv dd DD` asks for dd to go into DD (as DD/dd), which the kernel cannot know to be
    // dd itself on a volume that ignores case: a change of case is what it means. Into the
    // folder by its own spelling stays the move into itself it is.
    auto [intoFolder, intoName] = SplitPath(*target);
    if (intoFolder != *source && NamesEqualIgnoringCase(intoFolder, *source) &&
        NamesEqualIgnoringCase(intoName, SplitPath(*source).second)) {
      targetPath = intoFolder;
    }
  }
  const std::u16string targetName = SplitPath(*target).second;
  volume.ResetLastError();
  DirEntry existing = LookupPath(volume, *target);
  const bool itself = !existing.IsEmpty() && existing.locator == moving.locator;
  if (!existing.IsEmpty() && !itself) {
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (existing.IsFolder() != moving.IsFolder()) return existing.IsFolder() ? -EISDIR : -ENOTDIR;
    if (existing.IsFolder() && !FolderIsEmpty(volume, *target)) return -ENOTEMPTY;
  }
  // A name FAT cannot hold is refused before anything changes; the entry's own name (or
  // short name) spelled as it is changes nothing and makes no name.
  const bool changesName = !itself || (targetName != DisplayName(moving) &&
                                       NamesEqualIgnoringCase(targetName, DisplayName(moving)));
  if (!changesName) return 0;
  if (IsInvalidLongName(targetName)) return -EINVAL;
  const uint64_t inode = session.InodeOf(moving);
  volume.ResetLastError();
  // (Into its own tree: code 7, EINVAL.)
  if (!RenameOver(volume, *source, *target)) return -ErrnoOf(volume);
  if (!existing.IsEmpty() && !itself) session.movedInodes.erase(existing.locator.byteOffset);
  if (!moving.IsFolder()) {
    // The file keeps its inode number at its entry's new place.
    session.movedInodes.erase(moving.locator.byteOffset);
    DirEntry moved = LookupPath(volume, *target);
    if (!moved.IsEmpty()) session.movedInodes[moved.locator.byteOffset] = inode;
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

// The entry an attribute change applies to, with the open file it belongs to (if any):
// an open file's own entry is known without a lookup, also once it has lost its name.
// Null when there is none (error set), and for the root, which has no entry (error 0).
DirEntry* EntryToChange(Impl& session, const char* path, fuse_file_info* fi, DirEntry& looked,
                        OpenFile*& open, int& error) {
  error = 0;
  open = HandleOf(fi);
  std::u16string p;
  if (open == nullptr) {
    if ((error = ParsePath(path, p, ENOENT)) != 0) return nullptr;
    if (p.empty()) return nullptr;
    open = session.HiddenFile(p);
  }
  if (open != nullptr) {
    open->entry.locator = open->file->Locator();
    return &open->entry;
  }
  session.volume->ResetLastError();
  looked = LookupPath(*session.volume, p);
  if (looked.IsEmpty()) {
    error = -ErrnoOf(*session.volume, ENOENT);
    return nullptr;
  }
  if (!looked.IsFolder() && (open = session.OpenFileOf(looked)) != nullptr) {
    open->entry.locator = looked.locator;
    return &open->entry;
  }
  return &looked;
}

int OpUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  if (session.readOnly) return -EROFS;
  DirEntry looked;
  OpenFile* open = nullptr;
  int error = 0;
  DirEntry* found = EntryToChange(session, path, fi, looked, open, error);
  if (found == nullptr) return error;
  DirEntry& entry = *found;
  // [0] last access (a date only on FAT), [1] last write; a stamp the entry holds already
  // (FAT counts in two seconds) is not written again.
  const size_t dateFields[2] = {entry_field::kAccessDate, entry_field::kWriteDate};
  for (int i = 0; i < 2; ++i) {
    if (times != nullptr && times[i].tv_nsec == UTIME_OMIT) continue;
    time_t value =
        times == nullptr || times[i].tv_nsec == UTIME_NOW ? time(nullptr) : times[i].tv_sec;
    VespRawDetail::TWLDateTime stamp = StampOf(value);
    DosStamp packed = PackDosDateTime(stamp);
    bool sameDate = platform::LoadLe16(entry.bytes.data() + dateFields[i]) == packed.date;
    bool sameTime =
        i == 0 || platform::LoadLe16(entry.bytes.data() + entry_field::kWriteTime) == packed.time;
    if (sameDate && sameTime) continue;
    if (i == 0) {
      PackAccessDate(entry.bytes, stamp);
      error = StoreEntryField(session, entry, open, entry_field::kAccessDate, 2);
    } else {
      PackWriteTime(entry.bytes, stamp);
      error = StoreEntryField(session, entry, open, entry_field::kWriteTime, 4);
    }
    if (error != 0) return error;
  }
  return 0;
}

// The owner's write bit is the entry's read-only attribute; the other bits have no
// place on FAT and are taken as they come.
int OpChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  DirEntry looked;
  OpenFile* open = nullptr;
  int error = 0;
  DirEntry* found = EntryToChange(session, path, fi, looked, open, error);
  if (found == nullptr) return error;
  uint8_t attributes = found->Attributes();
  uint8_t wanted = (mode & S_IWUSR) != 0 ? attributes & ~kAttrReadOnly : attributes | kAttrReadOnly;
  if (wanted == attributes) return 0;
  if (session.readOnly) return -EROFS;
  found->bytes[entry_field::kAttr] = wanted;
  return StoreEntryField(session, *found, open, entry_field::kAttr, 1);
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
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.releasedir = OpReleasedir;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.truncate = OpTruncate;
  ops.release = OpRelease;
  // No flush: a close has nothing left to write (a write carries the size and the write
  // time itself, the release the rest), and the kernel stops sending it once it learns so.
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

// Everything a session sets up before it serves a volume, in one place, so that the mount
// and the fuzz target (which compiles this file) serve the volume alike. False when
// `source` holds no FAT volume.
bool SetUpSession(Impl& impl, IRawVespVolume* source, bool readOnly, uid_t uid, gid_t gid) {
  impl.readOnly = readOnly;
  impl.uid = uid;
  impl.gid = gid;
  impl.volume = MountFatVolume(source);
  if (!impl.volume) return false;
  // Programs rely on an open file outliving its name (temporary files, saving by renaming
  // over the file another program holds open).
  OpenFileTable::Of(*impl.volume).KeepDeletedOpenFiles(true);
  // Nobody else opens the container while it is mounted: the names of the folders in use
  // may be held in memory instead of reading a folder for every lookup and creation.
  impl.volume->SetNames(std::make_unique<FolderNames>());
  return true;
}

}  // namespace

std::unique_ptr<FatFuseSession> FatFuseSession::Start(std::shared_ptr<ContainerVolume> source,
                                                      const std::string& mountPoint, bool readOnly,
                                                      int32_t& status) {
  status = TWL_STATUS_UNSUPPORTED_HEADER;
  std::unique_ptr<FatFuseSession> session(new FatFuseSession());
  session->impl_ = std::make_unique<Impl>();
  Impl& impl = *session->impl_;
  session->mountPoint_ = mountPoint;
  session->containerDevice_ = source->device();
  session->containerInode_ = source->inode();
  ContainerVolume* container = source.get();
  if (!SetUpSession(impl, container, readOnly, geteuid(), getegid())) return nullptr;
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
  // One thread takes the kernel's requests in the order it queued them. The volume serves
  // one call at a time anyway, and the order matters: the kernel sends a close's release
  // without waiting for it, so that with several threads the program's next call (the
  // unlink of the file just closed, a look at the free space) could overtake it and find
  // the file still open.
  fuse_loop(fuse_);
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
  // The session may never end on its own: the medium says clean now, and a write that
  // still comes says unclean again.
  impl_->volume->MarkClean();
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
  if (impl_) impl_->StopForgetting();
  if (fuse_ != nullptr) {
    if (!unmounted_) Unmount(true);
    if (!WaitForEnd(2000)) {
      FlushAll();
      Abort();
    }
    if (!CloseFuseSession(
            fuse_, loop_, mountDevice_, [this](int ms) { return WaitForEnd(ms); }, 5000)) {
      (void)impl_.release();  // the loop still blocked in the kernel keeps what it uses
      return;
    }
  }
  if (impl_) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (OpenFile* handle : impl_->open) delete handle;
    impl_->open.clear();
    for (OpenFolder* handle : impl_->folders) delete handle;
    impl_->folders.clear();
    impl_->volume.reset();  // writes the counters
    if (impl_->container != nullptr) impl_->container->Sync();
    impl_->containerOwner.reset();  // closes the container unless its drive still holds it
  }
}

}  // namespace vesp::driver
