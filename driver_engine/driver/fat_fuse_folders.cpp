/*
 * Serves the kernel's folder calls: opening, listing, releasing, making and syncing folders, and
 * removing files and folders. Opendir checks the path once and keeps it in an OpenFolder whose
 * pointer travels in fi->fh. Readdir reads that pointer back through FolderHandleOf, looks the
 * path up again and checks that it still names a folder. Releasedir frees the handle. Every handle
 * is also held in session.folders, and releasedir deletes only what that set still holds. Each
 * call holds the session's lock for its whole length through Call.
 */
#include "driver_engine/driver/fat_fuse_ops.h"

#include <optional>

#include "platform/utf16.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"
#include "raw_engine/fat/volume_ops.h"

namespace vesp::driver::fat_fuse {

namespace {

OpenFolder* FolderHandleOf(const fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<OpenFolder*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

int RemoveWith(const char* path, bool folder) {
  Call call;
  Impl& session = call.session;
  FatVolume& volume = call.volume;
  std::u16string p;
  if (int error = ParsePath(path, p)) return error;
  if (p.empty()) return -EBUSY;  // the root
  // A name in session.hidden belongs to an open file whose entry is already gone. Unlinking it
  // only drops that record and leaves the volume untouched.
  if (!folder && session.hidden.erase(SplitPath(p).second) > 0) return 0;
  DirEntry entry = LookupPath(volume, p);
  if (entry.IsEmpty()) return -ErrnoOf(volume, ENOENT);
  if (entry.IsFolder() != folder) return folder ? -ENOTDIR : -EISDIR;
  if (folder && !FolderIsEmpty(volume, p)) return -ENOTEMPTY;
  if (!DeleteEntry(volume, p)) return -ErrnoOf(volume);
  // A renamed entry's inode number was kept under this entry's byte offset. Dropping it stops a
  // later entry made at the same place from inheriting that number.
  session.movedInodes.erase(entry.locator.byteOffset);
  return 0;
}

}  // namespace

int OpOpendir(const char* path, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
  auto folder = std::make_unique<OpenFolder>();
  if (int error = ParsePath(path, folder->path, ENOENT)) return error;
  // The root parses to an empty path and has no entry to look up.
  if (!folder->path.empty()) {
    DirEntry entry = LookupPath(call.volume, folder->path);
    if (entry.IsEmpty()) return -ErrnoOf(call.volume, ENOENT);
    if (!entry.IsFolder()) return -ENOTDIR;
  }
  // The handle is kept in session.folders so that a session that ends before the release arrives
  // can still free it.
  session.folders.insert(folder.get());
  fi->fh = reinterpret_cast<uintptr_t>(folder.release());
  return 0;
}

int OpReleasedir(const char*, fuse_file_info* fi) {
  Call call;
  Impl& session = call.session;
  OpenFolder* handle = FolderHandleOf(fi);
  // Only a handle still in session.folders is deleted, so a null handle or one the session already
  // dropped is left alone.
  if (session.folders.erase(handle) != 0) delete handle;
  return 0;
}

int OpReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
  Call call;
  FatVolume& volume = call.volume;
  OpenFolder* handle = FolderHandleOf(fi);
  if (handle == nullptr) return -EBADF;
  const std::u16string* p = &handle->path;
  if (!p->empty()) {
    DirEntry folder = LookupPath(volume, *p);
    if (folder.IsEmpty()) return -ErrnoOf(volume, ENOENT);
    if (!folder.IsFolder()) return -ENOTDIR;
    // A folder that leads back to one above it would make every walk of the tree endless.
    if (PathRevisitsFolder(volume, *p)) return -EIO;
  }
  // The offset is ignored and every fill passes offset 0, so the whole listing goes out in one
  // call. "." and ".." are added here, and the same names from the find are skipped below.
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
        // A nonzero answer from fill means the buffer is full, so the listing stops there.
        break;
      }
    }
    // Without a find state, only the first record is listed.
    if (!find) break;
    find->FindNext(record);
  }
  return 0;
}

int OpMkdir(const char* path, mode_t) {
  Call call;
  std::u16string p;
  if (int error = ParsePath(path, p)) return error;
  return MakeFolder(call.volume, p) ? 0 : -ErrnoOf(call.volume);
}

// A folder's entries are written through as they change: its sync is the container's.
int OpFsyncdir(const char*, int, fuse_file_info*) {
  Call call;
  if (call.session.readOnly) return 0;
  return SyncContainer(call);
}

int OpUnlink(const char* path) { return RemoveWith(path, false); }
int OpRmdir(const char* path) { return RemoveWith(path, true); }

}  // namespace vesp::driver::fat_fuse
