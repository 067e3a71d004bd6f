#include "driver_engine/driver/fat_fuse_ops.h"

#include <fcntl.h>
#include <linux/falloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "raw_engine/fat/fat_datetime.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/volume_ops.h"

namespace vesp::driver::fat_fuse {

namespace {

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

int OpenWith(const char* path, fuse_file_info* fi, uint32_t flags) {
  Call call;
  Impl& session = call.session;
  FatVolume& volume = call.volume;
  std::u16string p;
  if (int error = ParsePath(path, p)) return error;
  bool create = (flags & kOpenCreateOrTruncate) != 0;
  // The folder is read once: a creation finds an existing file in the same reading that
  // would make the new entry, an open looks the file up. An existing file shares the
  // stream of an open of it; its entry serves the attributes the kernel asks for next.
  OpenFile* handle = nullptr;
  DirEntry found;
  DirEntry made;
  if (create) {
    made = CreateEntry(volume, p, kAttrArchive, nullptr, &found);
    if (made.IsEmpty() && found.IsEmpty()) return -ErrnoOf(volume);
  } else {
    found = LookupPath(volume, p);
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
             found.IsEmpty() ? !UnderAliasFolder(session, p) : SpellsItsEntry(session, p, found));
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

}  // namespace

OpenFile* HandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

int OpOpen(const char* path, fuse_file_info* fi) { return OpenWith(path, fi, 0); }

int OpCreate(const char* path, mode_t, fuse_file_info* fi) {
  return OpenWith(path, fi, kOpenCreateOrTruncate);
}

int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Call call;
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr || offset < 0) return -EINVAL;
  CFile& file = *handle->file;
  uint32_t fileSize = file.GetSize();
  if (static_cast<uint64_t>(offset) >= fileSize) return 0;
  uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(size, fileSize - static_cast<uint64_t>(offset)));
  file.SetPosition(static_cast<uint32_t>(offset));
  uint32_t done = file.Read(buffer, count);
  if (done < count && file.HadError()) return -ErrnoOf(call.volume);
  return static_cast<int>(done);
}

int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr || offset < 0) return -EINVAL;
  // A FAT file ends at 4 GiB - 1: a write reaching past that is cut there, and one that
  // starts there is refused.
  if (static_cast<uint64_t>(offset) >= kMaxFileSize) return size == 0 ? 0 : -EFBIG;
  size =
      static_cast<size_t>(std::min<uint64_t>(size, kMaxFileSize - static_cast<uint64_t>(offset)));
  if (size == 0) return 0;
  CFile& file = *handle->file;
  uint32_t fileSize = file.GetSize();
  if (RoomToGrow(session, file, static_cast<uint64_t>(offset) + size) != 0) {
    // As much as the free clusters hold is written; the next write gets ENOSPC.
    const uint64_t cs = call.volume.ClusterSize();
    const uint64_t room = ((uint64_t(fileSize) + cs - 1) / cs + call.volume.FreeCount()) * cs;
    if (room <= static_cast<uint64_t>(offset)) return -ENOSPC;
    size = static_cast<size_t>(std::min<uint64_t>(size, room - static_cast<uint64_t>(offset)));
  }
  if (static_cast<uint64_t>(offset) > fileSize) {
    file.SetPosition(fileSize);
    if (!WriteZeros(file, static_cast<uint64_t>(offset) - fileSize)) return -ErrnoOf(call.volume);
  }
  file.SetPosition(static_cast<uint32_t>(offset));
  if (!file.Write(buffer, static_cast<uint32_t>(size))) {
    // The bytes that went in before the failure stay, and the entry's size covers them:
    // a short write, as a local file system answers.
    const int error = ErrnoOf(call.volume);
    const uint32_t reached = file.Position();
    if (reached <= static_cast<uint64_t>(offset)) return -error;
    if (file.GetSize() != fileSize && !file.FlushSize()) return -ErrnoOf(call.volume);
    StampWriteTime(session, *handle);
    return static_cast<int>(reached - static_cast<uint64_t>(offset));
  }
  // The entry carries the size at once, so that a look at the folder sees it.
  if (file.GetSize() != fileSize && !file.FlushSize()) return -ErrnoOf(call.volume);
  if (int error = StampWriteTime(session, *handle)) return error;
  return static_cast<int>(size);
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
  if (OpenFile* handle = HandleOf(fi)) {
    const int error = Resize(session, *handle->file, size);
    return error != 0 ? error : StampWriteTime(session, *handle);
  }
  std::u16string p;
  if (int error = ParsePath(path, p)) return error;
  DirEntry entry = LookupPath(call.volume, p);
  if (entry.IsEmpty()) return -ErrnoOf(call.volume, ENOENT);
  if (entry.IsFolder()) return -EISDIR;
  if (OpenFile* open = session.OpenFileOf(entry)) return Resize(session, *open->file, size);
  std::unique_ptr<CFile> file = OpenFileStream(call.volume, p, 0);
  if (!file) return -ErrnoOf(call.volume);
  return Resize(session, *file, size);
}

int OpRelease(const char*, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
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
  Call call;
  if (call.session.readOnly) return 0;
  OpenFile* handle = HandleOf(fi);
  if (handle != nullptr && !handle->file->FlushSize()) return -ErrnoOf(call.volume);
  return SyncContainer(call);
}

int OpFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  // Only what FAT can hold: clusters for the range, with the size grown to its end unless
  // asked to keep it. Holes and zeroed ranges have no place on FAT.
  if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) return -EOPNOTSUPP;
  Call call;
  OpenFile* handle = HandleOf(fi);
  if (handle == nullptr) return -EBADF;
  if (offset < 0 || length <= 0) return -EINVAL;
  if (call.session.readOnly) return -EROFS;
  const uint64_t end = uint64_t(offset) + uint64_t(length);
  if (end > kMaxFileSize) return -EFBIG;
  CFile& file = *handle->file;
  if (end <= file.GetSize()) return 0;
  if ((mode & FALLOC_FL_KEEP_SIZE) != 0) {
    if (int error = RoomToGrow(call.session, file, end)) return error;
    return file.Reserve(static_cast<uint32_t>(end)) ? 0 : -ErrnoOf(call.volume);
  }
  const int error = Resize(call.session, file, static_cast<off_t>(end));
  return error != 0 ? error : StampWriteTime(call.session, *handle);
}

// Links and special files have no place on FAT.
int OpSymlink(const char*, const char*) { return -EPERM; }
int OpLink(const char*, const char*) { return -EPERM; }
int OpMknod(const char*, mode_t, dev_t) { return -EPERM; }

}  // namespace vesp::driver::fat_fuse
