#include "driver_engine/driver/fat_fuse_ops.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "driver_engine/driver/fuse_unmount.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/folder_names.h"

extern char** environ;

namespace vesp::driver {

using namespace fat_fuse;

void FatFuseSession::Impl::Forget(std::string path) {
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

void FatFuseSession::Impl::StopForgetting() {
  {
    std::lock_guard<std::mutex> guard(forgetLock);
    forgetterStops = true;
  }
  forgetSignal.notify_all();
  if (forgetter.joinable()) forgetter.join();
}

namespace fat_fuse {

Impl& Session() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

namespace {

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

}  // namespace

int OpStatfs(const char*, struct statvfs* st) {
  Call call;
  FatVolume& volume = call.volume;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = volume.ClusterSize();
  st->f_frsize = volume.ClusterSize();
  st->f_blocks = volume.Geometry().heldClusterCount;  // a cut-off volume is what it holds
  st->f_bfree = volume.FreeCount();
  st->f_bavail = st->f_bfree;
  st->f_namemax = kMaxLongNameChars;
  return 0;
}

int SyncContainer(Call& call) {
  call.volume.FlushFsInfo();
  return call.session.container->Sync() ? 0 : -EIO;
}

namespace {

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
  ops.fsyncdir = OpFsyncdir;
  ops.fallocate = OpFallocate;
  ops.symlink = OpSymlink;
  ops.link = OpLink;
  ops.mknod = OpMknod;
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

}  // namespace

const fuse_operations kOperations = MakeOperations();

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

}  // namespace fat_fuse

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
  for (OpenFile* handle : impl_->open) {
    handle->file->FlushSize();
    // The medium is marked clean below: no chain may be longer than its file.
    handle->file->GiveBackReserve();
  }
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
