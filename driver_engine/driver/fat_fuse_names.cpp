#include "driver_engine/driver/fat_fuse_ops.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "platform/byte_order.h"
#include "platform/utf16.h"
#include "raw_engine/fat/fat_datetime.h"
#include "raw_engine/fat/find.h"

namespace vesp::driver::fat_fuse {

namespace {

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

}  // namespace

int ErrnoOf(const FatVolume& volume, int fallback) {
  switch (volume.CallCause()) {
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
    case kFatTargetIsFolder:
      return EISDIR;
    case kFatTargetIsFile:
      return ENOTDIR;
    case kFatFolderNotEmpty:
      return ENOTEMPTY;
    case kFatChainMismatch:  // a chain shorter than its file's size
    case kFatCorrupt:
    case kFatIoError:
    default:
      return EIO;
  }
}

int ParsePath(const char* path, std::u16string& out, int otherwise) {
  std::optional<std::u16string> p = VolumePath(path);
  if (!p) return -otherwise;
  if (int error = PathLengthError(*p)) return -error;
  out = std::move(*p);
  return 0;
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

int StoreEntryField(Impl& session, const DirEntry& entry, const OpenFile* open, size_t from,
                    uint32_t count) {
  if (open != nullptr && (open->file->IsUnlinked() || open->file->IsDetached())) return 0;
  EntryLocator field{entry.locator.byteOffset + from, entry.locator.sectorSize, 0};
  if (!WriteEntryBytes(*session.volume, field, entry.bytes.data() + from, count))
    return -ErrnoOf(*session.volume);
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

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
  FatVolume& volume = call.volume;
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

int OpUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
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
  Call call;
  Impl& session = call.session;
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

}  // namespace vesp::driver::fat_fuse
