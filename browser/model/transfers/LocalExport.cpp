#include "browser/model/transfers/LocalExport.h"

#include "platform/secure_memory.h"
#include "platform/unique_fd.h"
#include "platform/whole_io.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vesp::browser {

namespace {

using Fd = platform::UniqueFd;

}  // namespace

uint32_t ExportBlockSize(bool localSource, uint64_t size) {
  if (!localSource) return 4096;
  // A tenth of the file keeps the progress moving for big files; a small file goes in one
  // read, since each read of a few hundred bytes costs more than its bytes and the job's
  // progress, counted over all files, would not show the steps anyway.
  return static_cast<uint32_t>(std::clamp<uint64_t>(size / 10, 65536, 655360));
}

QString SystemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

int CreatePrivateFile(const QString& localPath) {
  const QByteArray path = QFile::encodeName(localPath);
  return CreatePrivateFileAt(AT_FDCWD, path.constData());
}

int CreatePrivateFileAt(int dirFd, const char* name) {
  // O_NONBLOCK keeps a planted FIFO from stalling the job; it is cleared once the file is
  // known to be a regular file.
  const int fd =
      ::openat(dirFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Only what differs is changed: on ext4 a truncation to nothing, even of an empty file,
  // makes the close start writing the file back, which costs more than the whole copy of
  // a small file.
  if (((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) ||
      (st.st_size != 0 && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

CopyOutcome CopyVolumeFile(TTWLFlatEngine& engine, TWLVolumeHandle volume, TWLFileHandle file,
                           uint64_t expectedSize, const QString& localPath, uint32_t blockSize,
                           const std::function<bool(uint64_t written)>& afterBlock) {
  return CopyVolumeFileWith(
      engine, volume, file, expectedSize, [&localPath] { return CreatePrivateFile(localPath); },
      [&localPath] { WipeFile(localPath); }, blockSize, afterBlock);
}

CopyOutcome CopyVolumeFileWith(TTWLFlatEngine& engine, TWLVolumeHandle volume, TWLFileHandle file,
                               uint64_t expectedSize, const std::function<int()>& create,
                               const std::function<void()>& wipe, uint32_t blockSize,
                               const std::function<bool(uint64_t written)>& afterBlock) {
  CopyOutcome out;
  Fd local(create());
  if (local.get() < 0) {
    out.result = CopyResult::CreateFailed;
    out.systemError = errno;
    return out;
  }
  // Plain file data: wiped when the copy ends, however it ends.
  platform::WipedChars buffer(blockSize);
  // A file never holds more than its entry says; the bound stops an engine that keeps
  // returning data.
  const uint64_t maxBlocks = expectedSize / blockSize + 2;
  for (uint64_t blocks = 0; blocks < maxBlocks; ++blocks) {
    const uint32_t n = engine.TWLFileRead(file, buffer.data(), blockSize);
    if (n == 0) break;
    if (n > blockSize || !platform::WriteFully(local.get(), buffer.data(), n)) {
      out.result = CopyResult::WriteFailed;
      out.systemError = n > blockSize ? EIO : errno;
      break;
    }
    out.written += n;
    if (afterBlock && afterBlock(out.written)) {
      out.result = CopyResult::Cancelled;
      break;
    }
  }
  if (out.result == CopyResult::Complete && local.Close() != 0) {
    out.result = CopyResult::WriteFailed;
    out.systemError = errno;
  }
  if (out.result == CopyResult::Complete && out.written != expectedSize) {
    out.result = CopyResult::ReadFailed;
    out.engineError = engine.TWLGetLastError(volume);
  }
  local.Close();
  if (out.result != CopyResult::Complete) wipe();
  return out;
}

bool WipeFile(const QString& localPath) {
  const QByteArray path = QFile::encodeName(localPath);
  {
    Fd fd(::open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::vector<char> zeros(65536, 0);
      off_t left = st.st_size;
      if (::lseek(fd.get(), 0, SEEK_SET) == 0) {
        while (left > 0) {
          const size_t chunk = static_cast<size_t>(std::min<off_t>(left, 65536));
          if (!platform::WriteFully(fd.get(), zeros.data(), chunk)) break;
          left -= static_cast<off_t>(chunk);
        }
        ::fdatasync(fd.get());
      }
    }
  }
  // A neutral name in the same folder, so the folder listing no longer tells the old one.
  const QFileInfo info(localPath);
  QByteArray neutral = QFile::encodeName(info.absolutePath() + QStringLiteral("/.vesp-wipe-"));
  neutral += QByteArray::number(static_cast<qulonglong>(::getpid()));
  if (::rename(path.constData(), neutral.constData()) == 0) {
    return ::unlink(neutral.constData()) == 0;
  }
  return ::unlink(path.constData()) == 0 || errno == ENOENT;
}

bool WipeFileAt(int dirFd, const char* name) {
  {
    Fd fd(::openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::vector<char> zeros(65536, 0);
      off_t left = st.st_size;
      while (left > 0) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(left, 65536));
        if (!platform::WriteFully(fd.get(), zeros.data(), chunk)) break;
        left -= static_cast<off_t>(chunk);
      }
      ::fdatasync(fd.get());
    }
  }
  const QByteArray neutral =
      ".vesp-wipe-" + QByteArray::number(static_cast<qulonglong>(::getpid()));
  if (::renameat(dirFd, name, dirFd, neutral.constData()) == 0) {
    return ::unlinkat(dirFd, neutral.constData(), 0) == 0;
  }
  return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
}

}  // namespace vesp::browser
