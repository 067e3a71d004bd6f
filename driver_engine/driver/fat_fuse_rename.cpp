#include "driver_engine/driver/fat_fuse_ops.h"

#include <cstdio>

#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/volume_ops.h"

namespace vesp::driver::fat_fuse {

namespace {

// `mv dd DD` asks for dd to go into DD (as DD/dd), which the kernel cannot know to be dd
// itself on a volume that ignores case: a change of case is what it means. Into the
// folder by its own spelling stays the move into itself it is.
void TakeAsChangeOfCase(const std::u16string& source, std::u16string& target) {
  auto [intoFolder, intoName] = SplitPath(target);
  if (intoFolder != source && NamesEqualIgnoringCase(intoFolder, source) &&
      NamesEqualIgnoringCase(intoName, SplitPath(source).second)) {
    target = intoFolder;
  }
}

// The two entries trade places; each keeps the inode number it had.
int Exchange(Call& call, const std::u16string& source, const std::u16string& target) {
  Impl& session = call.session;
  const DirEntry one = LookupPath(call.volume, source);
  if (one.IsEmpty()) return -ErrnoOf(call.volume, ENOENT);
  const DirEntry two = LookupPath(call.volume, target);
  if (two.IsEmpty()) return -ErrnoOf(call.volume, ENOENT);
  const uint64_t oneInode = session.InodeOf(one);
  const uint64_t twoInode = session.InodeOf(two);
  if (!ExchangeEntries(call.volume, source, target)) return -ErrnoOf(call.volume);
  if (one.locator == two.locator) return 0;
  session.movedInodes.erase(one.locator.byteOffset);
  session.movedInodes.erase(two.locator.byteOffset);
  if (!one.IsFolder()) session.movedInodes[two.locator.byteOffset] = oneInode;
  if (!two.IsFolder()) session.movedInodes[one.locator.byteOffset] = twoInode;
  return 0;
}

}  // namespace

int OpRename(const char* from, const char* to, unsigned int flags) {
  Call call;
  std::u16string source, target;
  if (int error = ParsePath(from, source)) return error;
  if (int error = ParsePath(to, target)) return error;
  if (source.empty() || target.empty()) return -EBUSY;
  if ((flags & RENAME_EXCHANGE) != 0) return Exchange(call, source, target);
  Impl& session = call.session;
  const DirEntry moving = LookupPath(call.volume, source);
  if (moving.IsEmpty()) return -ErrnoOf(call.volume, ENOENT);
  if (OpenFile* handle = moving.IsFolder() ? nullptr : session.OpenFileOf(moving)) {
    const std::u16string& newName = SplitPath(target).second;
    if (newName.rfind(kHiddenPrefix, 0) == 0 && LookupPath(call.volume, target).IsEmpty()) {
      // The library hides a file that is removed while open: its entry goes now.
      if (!DeleteEntry(call.volume, source)) return -ErrnoOf(call.volume);
      session.movedInodes.erase(moving.locator.byteOffset);
      session.hidden[newName] = handle;
      return 0;
    }
  }
  if (moving.IsFolder()) TakeAsChangeOfCase(source, target);
  const uint64_t inode = session.InodeOf(moving);
  RenameDone done;
  if (!RenameOver(call.volume, source, target, (flags & RENAME_NOREPLACE) == 0, &done))
    return -ErrnoOf(call.volume);
  if (done.to == done.from) return 0;  // its own name: nothing changed
  if (!done.replaced.IsEmpty()) session.movedInodes.erase(done.replaced.byteOffset);
  if (!moving.IsFolder()) {
    // The file keeps its inode number at its entry's new place.
    session.movedInodes.erase(done.from.byteOffset);
    if (!done.to.IsEmpty()) session.movedInodes[done.to.byteOffset] = inode;
  }
  return 0;
}

}  // namespace vesp::driver::fat_fuse
