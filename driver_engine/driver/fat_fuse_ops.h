// What the mount's file-system operations share: the session's state (`FatFuseSession::Impl`),
// the handles the kernel holds, the opening every operation starts with, the path and
// error helpers, and the operations themselves, which live in files by concern:
// fat_fuse_names.cpp (names, lookup, attributes), fat_fuse_files.cpp (files),
// fat_fuse_folders.cpp (folders, removal), fat_fuse_rename.cpp (rename) and
// fat_fuse_session.cpp (the table, the session's start and end). The FUSE fuzz target
// drives the same table and set-up through this header.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver_engine/driver/fat_fuse_session.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"

namespace vesp::driver {

namespace fat_fuse {

using namespace VespRawDetail;

inline constexpr double kCacheSeconds = 60.0;
inline constexpr uint32_t kZeroChunk = 64 * 1024;
// The kernel may send writes of up to 1 MiB and read ahead as far.
inline constexpr unsigned kMaxTransfer = 1024 * 1024;
// Inode numbers: the root is 1; a folder is known by its first cluster (two folders with
// one cluster are one folder, which lets tools see a crafted loop), a file by the place
// of its entry. The two ranges cannot meet: clusters stay below 2^28.
inline constexpr uint64_t kFolderInoBase = 16;
inline constexpr uint64_t kFileInoBase = uint64_t(1) << 32;
inline constexpr uint64_t kAliasInoBit = uint64_t(1) << 62;
// The names libfuse gives files it hides.
inline constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";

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

}  // namespace fat_fuse

struct FatFuseSession::Impl {
  std::mutex lock;  // the volume's lock: one file-system call at a time
  std::unique_ptr<VespRawDetail::FatVolume> volume;
  ContainerVolume* container = nullptr;  // kept by containerOwner, shared with the drive
  std::shared_ptr<ContainerVolume> containerOwner;
  bool readOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::set<fat_fuse::OpenFile*> open;  // every file the kernel holds open
  // Every folder the kernel holds open: a session may end before their releases arrive.
  std::set<fat_fuse::OpenFolder*> folders;
  // A renamed file's entry moves to a new place; it keeps the inode number it had, here
  // under the byte offset of its new entry.
  std::unordered_map<uint64_t, uint64_t> movedInodes;
  // Open files whose entry is gone, under the hidden name the library gave each.
  std::unordered_map<std::u16string, fat_fuse::OpenFile*> hidden;

  fat_fuse::OpenFile* HiddenFile(const std::u16string& path) const {
    if (hidden.empty()) return nullptr;
    auto found = hidden.find(VespRawDetail::SplitPath(path).second);
    return found != hidden.end() ? found->second : nullptr;
  }

  fat_fuse::OpenFile* OpenFileOf(const VespRawDetail::DirEntry& entry) const {
    for (fat_fuse::OpenFile* handle : open) {
      const VespRawDetail::CFile& file = *handle->file;
      if (!file.IsDetached() && !file.IsUnlinked() && file.Locator() == entry.locator)
        return handle;
    }
    return nullptr;
  }
  uint64_t FileInode(const VespRawDetail::EntryLocator& at) const {
    auto moved = movedInodes.find(at.byteOffset);
    return moved != movedInodes.end()
               ? moved->second
               : fat_fuse::kFileInoBase + at.byteOffset / VespRawDetail::kEntryBytes;
  }
  uint64_t InodeOf(const VespRawDetail::DirEntry& entry) const {
    if (entry.IsRoot()) return FUSE_ROOT_ID;
    if (entry.IsFolder() && volume->IsDataCluster(entry.FirstCluster()))
      return fat_fuse::kFolderInoBase + entry.FirstCluster();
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

  // Drops the kernel's attributes and pages of `path` (see toForget).
  void Forget(std::string path);
  void StopForgetting();
  std::mutex endLock;
  std::condition_variable endSignal;
};

namespace fat_fuse {

using Impl = FatFuseSession::Impl;

// The session the calling request belongs to.
Impl& Session();

// What every operation starts with: the request's session, locked for the whole call (the
// FAT layer sees one caller at a time), and its volume.
struct Call {
  Call() : session(Session()), guard(session.lock), volume(*session.volume) {}
  Impl& session;
  std::lock_guard<std::mutex> guard;
  FatVolume& volume;
};

// --- names and lookup (fat_fuse_names.cpp)
// What a local file system answers for the cause the FAT layer's last call left;
// `fallback` when it left none.
int ErrnoOf(const FatVolume& volume, int fallback = EIO);
// The path as the volume's path ("/a/b" as "a\b"), or the negative code for the
// caller: ENAMETOOLONG for a part too long, `otherwise` for a path that cannot be one.
int ParsePath(const char* path, std::u16string& out, int otherwise = EINVAL);
VespRawDetail::TWLDateTime StampOf(time_t value);
// `heldClusters`: the clusters an open file holds when it took some beyond its size.
void FillStat(const Impl& session, const DirEntry& entry, uint32_t size, struct stat* st,
              uint32_t heldClusters = 0);
uint32_t HeldClusters(const OpenFile& handle);
// Writes bytes [from, from + count) of the entry back to its place, unless the entry is
// gone (a file deleted while open keeps its stamps in memory only).
int StoreEntryField(Impl& session, const DirEntry& entry, const OpenFile* open, size_t from,
                    uint32_t count);
void KeepAnswer(Impl& session, bool ownSpelling);
bool UnderAliasFolder(const Impl& session, const std::u16string& p);
bool SpellsItsEntry(Impl& session, const std::u16string& p, const DirEntry& entry);
int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi);
int OpUtimens(const char* path, const timespec times[2], fuse_file_info* fi);
int OpChmod(const char* path, mode_t mode, fuse_file_info* fi);
int OpChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);

// --- files (fat_fuse_files.cpp)
OpenFile* HandleOf(const fuse_file_info* fi);
int OpOpen(const char* path, fuse_file_info* fi);
int OpCreate(const char* path, mode_t mode, fuse_file_info* fi);
int OpRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
int OpWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
int OpTruncate(const char* path, off_t size, fuse_file_info* fi);
int OpRelease(const char* path, fuse_file_info* fi);
int OpFsync(const char* path, int dataOnly, fuse_file_info* fi);
int OpFallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi);
int OpSymlink(const char* target, const char* path);
int OpLink(const char* from, const char* to);
int OpMknod(const char* path, mode_t mode, dev_t device);

// --- folders (fat_fuse_folders.cpp)
int OpOpendir(const char* path, fuse_file_info* fi);
int OpReleasedir(const char* path, fuse_file_info* fi);
int OpReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
              fuse_file_info* fi, fuse_readdir_flags flags);
int OpMkdir(const char* path, mode_t mode);
int OpUnlink(const char* path);
int OpRmdir(const char* path);
int OpFsyncdir(const char* path, int dataOnly, fuse_file_info* fi);

// --- rename (fat_fuse_rename.cpp)
int OpRename(const char* from, const char* to, unsigned int flags);

// --- the session (fat_fuse_session.cpp)
int OpStatfs(const char* path, struct statvfs* st);
// Writes the free-space counters and syncs the container: what an fsync makes durable.
int SyncContainer(Call& call);
extern const fuse_operations kOperations;
// Everything a session sets up before it serves a volume, in one place, so that the mount
// and the fuzz target serve the volume alike. False when `source` holds no FAT volume.
bool SetUpSession(Impl& impl, IRawVespVolume* source, bool readOnly, uid_t uid, gid_t gid);

}  // namespace fat_fuse

}  // namespace vesp::driver
