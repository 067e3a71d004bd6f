#include "driver_engine/create/file_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "driver_engine/create/sector_batch.h"
#include "driver_engine/io/driver_paths.h"
#include "platform/checked_open.h"

namespace vesp::creation {
namespace {

int32_t StatusForErrno(int error) {
    return error == EACCES || error == EPERM ? kStatusAccessDenied : kStatusFailed;
}

// Opens path for writing without blocking on a FIFO and without making a terminal ours,
// and keeps the descriptor only for a regular file (looked at before it is opened, so no
// device ever sees an open) that nobody else holds locked. Both lock kinds are taken, so
// that a holder of either one keeps its file.
constexpr int32_t kLockHeld = -1;

bool LockWhole(int fd) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return flock(fd, LOCK_EX | LOCK_NB) == 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

void ClearNonBlocking(int fd) {
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags >= 0) fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
}

int32_t OpenLockedRegularFile(const std::string& path, bool followLinks, bool ownedOnly,
                              int& fdOut) {
    struct stat st{};
    const int fd = platform::OpenCheckedFile(path, O_WRONLY | O_NONBLOCK | O_NOCTTY,
                                             platform::kAcceptRegularFile, followLinks, &st);
    if (fd < 0) return StatusForErrno(errno);
    // A file another user left at the name is not ours to reuse: that user could read
    // what is written into it.
    if (ownedOnly && st.st_uid != geteuid()) {
        close(fd);
        return kStatusAccessDenied;
    }
    if (!LockWhole(fd)) {
        close(fd);
        return kLockHeld;
    }
    ClearNonBlocking(fd);
    fdOut = fd;
    return kStatusOk;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The hidden name beside path under which a replacement is written, for mkostemp.
std::string TemporaryPatternBeside(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : FolderOf(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Room for the dot, the suffix and its six random letters within a name's limit.
    if (name.size() > 200) name.resize(200);
    return folder + "/." + name + ".new-XXXXXX";
}

bool SyncFolderOf(const std::string& path) {
    const int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool synced = fsync(folder) == 0;
    close(folder);
    return synced;
}

// Space that can be reserved is reserved, so that a full disk shows now and not in a later
// write; file systems without reservation get a plain size.
bool SizeFile(int fd, uint64_t sizeBytes, bool sparse) {
    if (ftruncate(fd, 0) != 0) return false;
    if (!sparse) {
        if (fallocate(fd, 0, 0, static_cast<off_t>(sizeBytes)) == 0) return true;
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            const int error = errno;
            (void)ftruncate(fd, 0);  // give back what a failed reservation took
            errno = error;
            return false;
        }
    }
    return ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
}

}  // namespace

int32_t OpenTargetFile(const std::string& path, bool ownedOnly, int& fd) {
    const int32_t s = OpenLockedRegularFile(path, false, ownedOnly, fd);
    return s == kLockHeld ? kStatusFailed : s;
}

int32_t ReplacementFile::Create(const std::string& path, std::unique_ptr<ReplacementFile>& out) {
    if (path.empty()) return kStatusFailed;
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          0600);
    if (made >= 0) {
        // Nobody knew the name a moment ago; the locks keep it so.
        if (!LockWhole(made)) {
            close(made);
            return kStatusFailed;
        }
        out.reset(new ReplacementFile(path, std::string(), made, -1));
        return kStatusOk;
    }
    if (errno != EEXIST) return StatusForErrno(errno);
    int old = -1;
    if (int32_t s = OpenLockedRegularFile(path, false, true, old); s != kStatusOk) {
        return s == kLockHeld ? kStatusFailed : s;
    }
    std::string pattern = TemporaryPatternBeside(path);
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int32_t s = StatusForErrno(errno);
        close(old);
        return s;
    }
    if (fchmod(fd, 0600) != 0 || !LockWhole(fd)) {
        close(fd);
        unlink(pattern.c_str());
        close(old);
        return kStatusFailed;
    }
    out.reset(new ReplacementFile(path, pattern, fd, old));
    return kStatusOk;
}

ReplacementFile::~ReplacementFile() {
    if (!temporary_.empty() && !committed_) unlink(temporary_.c_str());
    if (fd_ >= 0) close(fd_);
    if (oldFd_ >= 0) close(oldFd_);
}

bool ReplacementFile::Commit() {
    if (committed_) return true;
    while (fsync(fd_) != 0) {
        if (errno != EINTR) return false;
    }
    if (!temporary_.empty()) {
        // rename replaces the name itself, never what a link there would lead to.
        if (rename(temporary_.c_str(), path_.c_str()) != 0) return false;
        committed_ = true;
        if (!SyncFolderOf(path_)) return false;
    }
    committed_ = true;
    return true;
}

FileTarget::~FileTarget() {
    if (!replacement_ && fd_ >= 0) close(fd_);
}

int32_t FileTarget::CreateContainer(const std::string& path, uint64_t sizeBytes, bool sparse,
                                    std::unique_ptr<FileTarget>& out) {
    if (sparse && SparseFilesSupported(path) != 0) return 8100;
    std::unique_ptr<ReplacementFile> replacement;
    if (int32_t s = ReplacementFile::Create(path, replacement); s != kStatusOk) return s;
    const int fd = replacement->fd();
    std::unique_ptr<FileTarget> target(new FileTarget(std::move(replacement)));
    if (!SizeFile(fd, sizeBytes, sparse)) return StatusForErrno(errno);
    out = std::move(target);
    return kStatusOk;
}

int32_t FileTarget::OpenExisting(const std::string& path, std::unique_ptr<FileTarget>& out) {
    int fd = -1;
    if (int32_t s = OpenLockedRegularFile(path, true, false, fd); s != kStatusOk) {
        return s == kLockHeld ? kStatusFailed : s;
    }
    out.reset(new FileTarget(fd));
    return kStatusOk;
}

int32_t FileTarget::OpenPartition(const std::string& hostPath, std::unique_ptr<FileTarget>& out) {
    struct stat st{};
    if (stat(hostPath.c_str(), &st) != 0) return StatusForErrno(errno);
    const bool blockDevice = S_ISBLK(st.st_mode);
    if (!blockDevice && !S_ISREG(st.st_mode)) return kStatusFailed;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) usleep(50 * 1000);
        int fd = -1;
        int32_t s = kStatusOk;
        if (blockDevice) {
            // O_EXCL on a block device fails while it is mounted or claimed by another.
            fd = open(hostPath.c_str(), O_WRONLY | O_EXCL | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) s = errno == EBUSY ? kLockHeld : StatusForErrno(errno);
        } else {
            s = OpenLockedRegularFile(hostPath, true, false, fd);
        }
        if (s == kStatusOk) {
            out.reset(new FileTarget(fd));
            return kStatusOk;
        }
        if (s != kLockHeld) return s;
    }
    return kStatusPartitionInUse;
}

bool FileTarget::Seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    position_ = offset;
    return true;
}

bool FileTarget::Write(const uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = pwrite(fd_, data, bytes, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<size_t>(n);
        position_ += static_cast<uint64_t>(n);
    }
    return true;
}

bool FileTarget::Commit() { return !replacement_ || replacement_->Commit(); }

bool FileTarget::Flush() {
    while (fsync(fd_) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int32_t SparseFilesSupported(const std::string& path) {
    // A partition name has no drive of its own to ask.
    if (driver::HasDevicePrefix(path.c_str())) return 93;
    struct statfs fs{};
    if (statfs(FolderOf(path).c_str(), &fs) != 0) return kStatusFailed;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0:  // exFAT
        return -99;
    default:
        return kStatusOk;
    }
}

}  // namespace vesp::creation
