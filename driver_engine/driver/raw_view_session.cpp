// Serves a container's decrypted sectors as one regular file, mounted by FUSE over an existing
// file at the given path. Start fills Impl, mounts the session, runs a multithreaded FUSE loop on
// its own thread and takes the mount as done only when the path's device has changed. Reads and
// writes share one sector buffer under Impl::lock; they load whole sectors and wipe the buffer
// after each call. The destructor unmounts, waits for the loop to end, closes the session and
// syncs the container. HoldsNtfs tells whether sector 0 carries an NTFS boot signature.
#define FUSE_USE_VERSION 312
#include "driver_engine/driver/raw_view_session.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver_engine/driver/fuse_unmount.h"
#include "driver_engine/include/TWLEngineStatus.h"

namespace vesp::driver {

namespace {

constexpr uint64_t kSector = VespRawDetail::kServedSectorBytes;
// Caps each FUSE write and readahead at 1 MiB (set in OpInit).
constexpr unsigned kMaxTransfer = 1024 * 1024;

}  // namespace

struct RawViewSession::Impl {
  std::mutex lock;  // one transfer at a time: the container's buffers are shared
  std::shared_ptr<ContainerVolume> container;
  bool readOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<uint8_t> sectors;  // plain sectors on their way; wiped after each call
  // The loop thread sets ended under endLock when its loop returns; WaitForEnd waits on endSignal
  // for it.
  std::mutex endLock;
  std::condition_variable endSignal;
  bool ended = false;

  // SectorCount is widened to 64 bits before the multiply so a large volume cannot overflow.
  uint64_t Bytes() const { return uint64_t{container->SectorCount()} * kSector; }

  // The whole sectors that hold [offset, offset + size) into sectors.
  bool Load(uint64_t first, uint64_t count) {
    // ReadSectors takes 32-bit numbers; callers keep first and count inside Bytes(), so the casts
    // hold.
    sectors.resize(count * kSector);
    return container->ReadSectors(static_cast<uint32_t>(first), static_cast<uint32_t>(count),
                                  sectors.data());
  }
  void Wipe() {
    if (!sectors.empty()) explicit_bzero(sectors.data(), sectors.size());
  }
};

namespace {

using Impl = RawViewSession::Impl;

// The Impl pointer handed to MountFuseSession comes back as private_data in every call.
Impl& Session() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

bool IsRoot(const char* path) { return path != nullptr && std::strcmp(path, "/") == 0; }

// Returning private_data keeps it as the context's private_data for later calls.
void* OpInit(fuse_conn_info* conn, fuse_config* config) {
  config->attr_timeout = 1.0;
  config->entry_timeout = 1.0;
  conn->max_write = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  return fuse_get_context()->private_data;
}

// The mount covers a file, so that file is the path "/" and nothing else exists.
int OpGetattr(const char* path, struct stat* st, fuse_file_info*) {
  if (!IsRoot(path)) return -ENOENT;
  Impl& session = Session();
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | (session.readOnly ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_uid = session.uid;
  st->st_gid = session.gid;
  st->st_size = static_cast<off_t>(session.Bytes());
  st->st_blocks = st->st_size / 512;
  st->st_blksize = 4096;
  return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
  if (!IsRoot(path)) return -ENOENT;
  if (Session().readOnly && (fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

// Reads past the end are clipped and a start at or past it reads 0 bytes. With 512-byte sectors,
// offset 1000 and size 100 give first 1 and sectors (1100 + 511) / 512 - 1 = 2, and the copy
// starts 488 bytes into the buffer.
int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  if (offset < 0) return -EINVAL;
  const uint64_t end = session.Bytes();
  const uint64_t start = static_cast<uint64_t>(offset);
  if (start >= end || size == 0) return 0;
  const uint64_t count = std::min<uint64_t>(size, end - start);
  const uint64_t first = start / kSector;
  const uint64_t sectors = (start + count + kSector - 1) / kSector - first;
  const bool read = session.Load(first, sectors);
  if (read) std::memcpy(buffer, session.sectors.data() + (start - first * kSector), count);
  session.Wipe();
  return read ? static_cast<int>(count) : -EIO;
}

// Writes never grow the volume. With 512-byte sectors, offset 1000 and size 100 give first 1, stop
// 3, two sectors, both partial: sector 1 and sector 2 are read in, the data is copied at 488, and
// both are written back.
int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  if (session.readOnly) return -EROFS;
  if (offset < 0) return -EINVAL;
  const uint64_t end = session.Bytes();
  const uint64_t start = static_cast<uint64_t>(offset);
  if (size == 0) return 0;
  if (start >= end || size > end - start) return -ENOSPC;
  const uint64_t first = start / kSector;
  const uint64_t stop = (start + size + kSector - 1) / kSector;
  const uint64_t sectors = stop - first;
  session.sectors.resize(sectors * kSector);
  // Sectors written in part keep the rest of what they hold.
  const bool partialHead = start % kSector != 0;
  const bool partialTail = (start + size) % kSector != 0;
  bool ok = true;
  // When one sector holds both ends, this one read covers it; the next read is only for a separate
  // last sector.
  if (partialHead || (partialTail && sectors == 1)) {
    ok = session.container->ReadSectors(static_cast<uint32_t>(first), 1, session.sectors.data());
  }
  if (ok && partialTail && sectors > 1) {
    ok = session.container->ReadSectors(static_cast<uint32_t>(stop - 1), 1,
                                        session.sectors.data() + (sectors - 1) * kSector);
  }
  if (ok) {
    std::memcpy(session.sectors.data() + (start - first * kSector), buffer, size);
    ok = session.container->WriteSectors(static_cast<uint32_t>(first),
                                         static_cast<uint32_t>(sectors), session.sectors.data());
  }
  session.Wipe();
  return ok ? static_cast<int>(size) : -EIO;
}

// The file is the volume: its size cannot change.
int OpTruncate(const char*, off_t size, fuse_file_info*) {
  Impl& session = Session();
  if (session.readOnly) return -EROFS;
  // Only the current size is accepted; any other size, 0 included, is refused with EPERM.
  return size >= 0 && static_cast<uint64_t>(size) == session.Bytes() ? 0 : -EPERM;
}

// Taking the lock keeps the sync from running inside a transfer.
int OpFsync(const char*, int, fuse_file_info*) {
  Impl& session = Session();
  std::lock_guard<std::mutex> guard(session.lock);
  return session.container->Sync() ? 0 : -EIO;
}

// Each close of the file syncs the container.
int OpFlush(const char* path, fuse_file_info* fi) { return OpFsync(path, 0, fi); }

// Only the size is reported, in sectors; free counts stay 0.
int OpStatfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = kSector;
  st->f_frsize = kSector;
  st->f_blocks = Session().Bytes() / kSector;
  return 0;
}

// Time changes are accepted and dropped: the file keeps no times.
int OpUtimens(const char*, const timespec[2], fuse_file_info*) { return 0; }

fuse_operations MakeOperations() {
  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.truncate = OpTruncate;
  ops.fsync = OpFsync;
  ops.flush = OpFlush;
  ops.statfs = OpStatfs;
  ops.utimens = OpUtimens;
  return ops;
}

const fuse_operations kOperations = MakeOperations();

}  // namespace

// Checks the name at bytes 3 to 10 and the 0x55 0xAA mark at bytes 510 and 511; the plain sector
// is wiped before returning.
bool HoldsNtfs(ContainerVolume& volume) {
  uint8_t boot[VespRawDetail::kServedSectorBytes];
  const bool read = volume.ReadSectors(0, 1, boot);
  const bool ntfs =
      read && std::memcmp(boot + 3, "NTFS    ", 8) == 0 && boot[510] == 0x55 && boot[511] == 0xAA;
  explicit_bzero(boot, sizeof boot);
  return ntfs;
}

std::unique_ptr<RawViewSession> RawViewSession::Start(std::shared_ptr<ContainerVolume> source,
                                                      const std::string& filePath, bool readOnly,
                                                      int32_t& status) {
  // Every nullptr return below leaves this failure status.
  status = TWL_STATUS_GENERAL_FAILURE;
  std::unique_ptr<RawViewSession> session(new RawViewSession());
  session->impl_ = std::make_unique<Impl>();
  Impl& impl = *session->impl_;
  impl.container = std::move(source);
  impl.readOnly = readOnly;
  impl.uid = geteuid();
  impl.gid = getegid();
  session->path_ = filePath;

  struct stat file {};
  // The mount is laid over the file, so the target must be a regular file already.
  if (lstat(filePath.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return nullptr;
  session->fuse_ = MountFuseSession(filePath, "vesp-raw", readOnly, kOperations, &impl);
  if (session->fuse_ == nullptr) return nullptr;
  // Up to four threads serve calls; Impl::lock still lets one transfer run at a time. ended is set
  // even when no loop config could be made.
  session->loop_ = std::thread([raw = session.get()] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config != nullptr) {
      fuse_loop_cfg_set_max_threads(config, 4);
      fuse_loop_mt(raw->fuse_, config);
      fuse_loop_cfg_destroy(config);
    }
    std::lock_guard<std::mutex> guard(raw->impl_->endLock);
    raw->impl_->ended = true;
    raw->impl_->endSignal.notify_all();
  });
  struct stat mounted {};
  // An unchanged device means FUSE did not take the path; it is unmounted by force and marked so
  // the destructor does not unmount again.
  if (stat(filePath.c_str(), &mounted) != 0 || mounted.st_dev == file.st_dev) {
    SystemUnmount(filePath, true);
    session->unmounted_ = true;
    return nullptr;
  }
  session->mountDevice_ = mounted.st_dev;
  status = TWL_STATUS_OK;
  return session;
}

int32_t RawViewSession::Unmount(bool force) {
  return UnmountSession(path_, mountDevice_, force, unmounted_);
}

bool RawViewSession::WaitForEnd(int timeoutMs) {
  std::unique_lock<std::mutex> guard(impl_->endLock);
  return impl_->endSignal.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->ended; });
}

// Unmounts, waits up to 5 seconds for the loop, then aborts the connection so pending calls fail.
// When the session cannot be closed, Impl is handed over to the loop still in the kernel. The sync
// runs only once no transfer can be in flight.
RawViewSession::~RawViewSession() {
  if (fuse_ == nullptr) return;
  if (!unmounted_) Unmount(true);
  if (!WaitForEnd(5000)) {
    AbortFuseConnection(mountDevice_);  // every call still pending fails, the loop ends
  }
  if (!CloseFuseSession(
          fuse_, loop_, mountDevice_, [this](int ms) { return WaitForEnd(ms); }, 5000)) {
    (void)impl_.release();  // the loop still blocked in the kernel keeps what it uses
    return;
  }
  impl_->container->Sync();
}

}  // namespace vesp::driver
