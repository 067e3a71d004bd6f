/*
 * Overwrites and deletes plain copies on the local disk without following a link at the file. Each
 * file is opened relative to a folder descriptor and checked to be regular. A file with more than
 * one hard link is only unlinked. Otherwise the file is overwritten in passes, each fsynced, then
 * renamed with RENAME_NOREPLACE to the replacement name and unlinked, after a check that the name
 * still holds the overwritten inode. WipeOneFile, WipeOneFileIn and the retrying WipeFile all end
 * in WipeAttemptIn. ListPrivateFolder walks a folder into lists that callers wipe, then clear with
 * RemoveSweptFolders.
 */
#include "browser/model/transfers/SecureWipe.h"

#include "platform/unique_fd.h"
#include "platform/whole_io.h"

#include <QFile>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vesp::browser {

const char kWipeReplacementName[] = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ.ZZZ";
static_assert(sizeof(kWipeReplacementName) == 45, "40 letters, a dot and three letters");

namespace {

using Fd = platform::UniqueFd;

struct SplitName {
  QByteArray folder;
  QByteArray name;
};

// "/tmp/a.txt" gives "/tmp" and "a.txt"; "/a" gives "/" and "a"; "a" gives "." and "a"; "dir/"
// gives an empty name.
SplitName Split(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  const qsizetype slash = bytes.lastIndexOf('/');
  if (slash < 0) return {QByteArray("."), bytes};
  return {slash == 0 ? QByteArray("/") : bytes.left(slash), bytes.mid(slash + 1)};
}

// Compares inode and device of the current entry, looked at without following a link.
bool SameFile(int dirFd, const char* name, const struct stat& want) {
  struct stat now {};
  return ::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == want.st_ino &&
         now.st_dev == want.st_dev;
}

// Removes the file behind `st` from its folder: under the replacement name when the rename
// succeeds (never replacing another entry), else under its own name. The name is checked
// to still be the file that was overwritten.
bool RemoveWiped(int dirFd, const char* name, const struct stat& st, bool renameFirst, int* error) {
  // With RENAME_NOREPLACE, an existing entry under the replacement name makes the rename fail, and
  // removal falls through to the file's own name.
  if (renameFirst && ::renameat2(dirFd, name, dirFd, kWipeReplacementName, RENAME_NOREPLACE) == 0) {
    if (!SameFile(dirFd, kWipeReplacementName, st)) {
      // Someone swapped the entry between the checks: put it back, touch nothing.
      ::renameat2(dirFd, kWipeReplacementName, dirFd, name, RENAME_NOREPLACE);
      *error = EBUSY;
      return false;
    }
    if (::unlinkat(dirFd, kWipeReplacementName, 0) == 0) return true;
    *error = errno;
    return false;
  }
  // Without the rename, the name itself is checked to be the overwritten file just before the
  // unlink.
  if (!SameFile(dirFd, name, st)) {
    *error = errno == 0 ? EBUSY : errno;
    return false;
  }
  if (::unlinkat(dirFd, name, 0) == 0) return true;
  *error = errno;
  return false;
}

WipeOutcome WipeAttemptIn(const Fd& dir, const SplitName& parts, int passes, uint32_t blockSize,
                          bool overwrite, bool renameFirst, const WipeBlockDone& afterBlock);

WipeOutcome WipeAttempt(const QString& path, int passes, uint32_t blockSize, bool overwrite,
                        bool renameFirst, const WipeBlockDone& afterBlock) {
  WipeOutcome out;
  const SplitName parts = Split(path);
  if (parts.name.isEmpty()) {
    out.error = EINVAL;
    return out;
  }
  // The folder part is followed like any path; only the last component is refused as a link.
  Fd dir(::open(parts.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    out.error = errno;
    // A missing folder means the file is missing too.
    if (errno == ENOENT) out.result = WipeResult::Missing;
    return out;
  }
  return WipeAttemptIn(dir, parts, passes, blockSize, overwrite, renameFirst, afterBlock);
}

// The file to wipe, opened without following a link and checked a regular file; an
// invalid descriptor with `out` telling why otherwise.
Fd OpenRegularForWipe(const Fd& dir, const char* name, struct stat& st, WipeOutcome& out) {
  // O_NONBLOCK: a planted FIFO must not stall the job; it is refused below.
  Fd fd(::openat(dir.get(), name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    out.error = errno;
    // These errno values are taken as a link, folder or special file. Any other open error is
    // classified by an lstat-like check, and the result stays Failed when that shows a regular
    // file or fails.
    if (errno == ENOENT) {
      out.result = WipeResult::Missing;
    } else if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      out.result = WipeResult::NotRegular;
    } else if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      out.result = WipeResult::NotRegular;
    }
    return Fd();
  }
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return Fd();
  }
  // Checked on the open descriptor, so the entry cannot be swapped between the check and the
  // writes.
  if (!S_ISREG(st.st_mode)) {
    out.result = WipeResult::NotRegular;
    return Fd();
  }
  return fd;
}

// The errno of a failed call, never 0, so that a failure is not taken for success.
int FailedErrno() { return errno != 0 ? errno : EIO; }

// The passes over the file's `size` bytes, each synced: 0 when done (`cancelled` turns
// true when afterBlock stopped them), the errno of a failed write or sync otherwise.
int OverwritePasses(int fd, uint64_t size, int passes, uint32_t blockSize,
                    const WipeBlockDone& afterBlock, bool& cancelled) {
  // At least 1, so a zero block size still advances instead of looping with empty chunks.
  const uint32_t block = std::max<uint32_t>(blockSize, 1);
  std::vector<unsigned char> buffer(block);
  // Counts across all passes. For a 100-byte file, 2 passes and block 40, afterBlock sees 40, 80,
  // 100, 140, 180, 200.
  uint64_t written = 0;
  for (int left = passes; left > 0 && !cancelled; --left) {
    // The pattern depends on the passes left, so the last pass always writes WipePattern(1).
    std::fill(buffer.begin(), buffer.end(), WipePattern(left));
    uint64_t at = 0;
    // Whole blocks, then the rest: the file's length never grows.
    while (at < size) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(block, size - at));
      if (!platform::WriteFullyAt(fd, at, buffer.data(), chunk)) return FailedErrno();
      at += chunk;
      written += chunk;
      // Cancelling ends the pass early, but that partial pass is still synced before the loop
      // stops.
      if (afterBlock && afterBlock(written)) {
        cancelled = true;
        break;
      }
    }
    if (::fsync(fd) != 0) return FailedErrno();
  }
  return 0;
}

WipeOutcome WipeAttemptIn(const Fd& dir, const SplitName& parts, int passes, uint32_t blockSize,
                          bool overwrite, bool renameFirst, const WipeBlockDone& afterBlock) {
  WipeOutcome out;
  struct stat st {};
  Fd fd = OpenRegularForWipe(dir, parts.name.constData(), st, out);
  if (fd.get() < 0) return out;
  // The unlink happens only after the name is checked to still be this inode; the result is
  // HardLinked and removed.
  if (st.st_nlink > 1) {
    // Overwriting would destroy the data of the other names as well.
    if (SameFile(dir.get(), parts.name.constData(), st) &&
        ::unlinkat(dir.get(), parts.name.constData(), 0) == 0) {
      out.result = WipeResult::HardLinked;
      out.removed = true;
    } else {
      out.error = errno == 0 ? EBUSY : errno;
    }
    return out;
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  bool cancelled = false;
  // An empty file, or overwrite false, skips the passes. A cancelled file is still removed, and is
  // reported Cancelled.
  if (overwrite && size > 0) {
    out.error = OverwritePasses(fd.get(), size, passes, blockSize, afterBlock, cancelled);
    if (out.error != 0) return out;
  }
  int error = 0;
  // An empty file is unlinked under its own name with no rename.
  if (!RemoveWiped(dir.get(), parts.name.constData(), st, renameFirst && size > 0, &error)) {
    out.error = error;
    return out;
  }
  out.removed = true;
  out.result = cancelled ? WipeResult::Cancelled : WipeResult::Wiped;
  return out;
}

constexpr int kMaxSweepDepth = 32;
constexpr int kMaxSweepEntries = 200000;

// Takes ownership of dirFd; it is closed by closedir, or directly when fdopendir fails. Entries
// are listed first and subfolders entered afterwards. Each folder is added after its own contents,
// which makes the folder list deepest first.
void SweepInto(int dirFd, const QString& path, int depth, int& entries, FolderSweep& sweep) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    sweep.complete = false;
    return;
  }
  std::vector<QByteArray> subfolders;
  while (struct dirent* e = ::readdir(d)) {
    const QByteArray name(e->d_name);
    if (name == "." || name == "..") continue;
    // The count is shared by the whole walk. Past 200000 entries, this folder's listing stops and
    // the sweep is marked incomplete.
    if (++entries > kMaxSweepEntries) {
      sweep.complete = false;
      break;
    }
    struct stat st {};
    const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
    if (::fstatat(::dirfd(d), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      sweep.complete = false;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      sweep.files << child;
    } else if (S_ISDIR(st.st_mode)) {
      subfolders.push_back(name);
    } else {
      // Links land here even when they point to a folder, since nothing is followed.
      sweep.others << child;
    }
  }
  for (const QByteArray& name : subfolders) {
    const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
    // Subfolders of a folder at depth 32 are neither entered nor listed, so they stay out of
    // folders as well.
    if (depth >= kMaxSweepDepth) {
      sweep.complete = false;
      continue;
    }
    const int inner =
        ::openat(::dirfd(d), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
      sweep.complete = false;
      continue;
    }
    SweepInto(inner, child, depth + 1, entries, sweep);
    sweep.folders << child;
  }
  ::closedir(d);
}

}  // namespace

// 5,000,000 bytes give 500,000; 20 MB is capped at 1,048,576; under 10 bytes the tenth is 0 and
// 655,360 is used.
uint32_t WipeJobBlockSize(uint64_t size) {
  const uint64_t block = std::min<uint64_t>(size / 10, 1048576);
  return block == 0 ? 655360u : static_cast<uint32_t>(block);
}

WipeOutcome WipeOneFile(const QString& path, int passes, uint32_t blockSize,
                        const WipeBlockDone& afterBlock) {
  return WipeAttempt(path, passes, blockSize, true, true, afterBlock);
}

WipeOutcome WipeOneFileIn(const TLocalTree& tree, const QString& relative, int passes,
                          uint32_t blockSize, const WipeBlockDone& afterBlock) {
  WipeOutcome out;
  SplitName parts;
  // Only the name part is filled; WipeAttemptIn works from the descriptor and never reads the
  // folder part.
  Fd dir(tree.OpenParent(relative, &parts.name));
  if (dir.get() < 0) {
    out.error = errno;
    if (errno == ENOENT) out.result = WipeResult::Missing;
    // A step that is no longer a real folder is not followed.
    if (errno == ELOOP || errno == ENOTDIR) out.result = WipeResult::NotRegular;
    return out;
  }
  return WipeAttemptIn(dir, parts, passes, blockSize, true, true, afterBlock);
}

bool WipeFile(const QString& path, int passes, bool overwrite, bool renameFirst,
              const std::function<void(uint64_t written, uint64_t total)>& progress) {
  // Zero or negative passes mean 2.
  if (passes <= 0) passes = 2;
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct stat st {};
    const QByteArray bytes = QFile::encodeName(path);
    // The lstat size serves only the progress total and the block, so one block covers a file of
    // up to 1 MiB. A missing file gives 0 and no progress.
    const uint64_t size =
        ::lstat(bytes.constData(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t total = size * static_cast<uint64_t>(passes);
    const uint32_t block =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), 1048576));
    if (progress && overwrite && size > 0) progress(0, total);
    // The callback only reports progress and never cancels.
    const WipeOutcome out =
        WipeAttempt(path, passes, block, overwrite, renameFirst, [&](uint64_t written) {
          if (progress) progress(written, total);
          return false;
        });
    // Once the name is gone, only Wiped counts as true; a HardLinked removal returns false.
    if (out.removed) return out.result == WipeResult::Wiped;
    if (out.result == WipeResult::Missing || out.result == WipeResult::NotRegular) return false;
    // Other failures are retried, up to 5 attempts 50 ms apart.
    QThread::msleep(50);
  }
  return false;
}

FolderSweep ListPrivateFolder(const QString& folder) {
  FolderSweep sweep;
  const int fd = ::open(QFile::encodeName(folder).constData(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder is a complete, empty sweep; any other open failure is incomplete. The
    // folder itself is opened without following a link.
    sweep.complete = errno == ENOENT;
    return sweep;
  }
  int entries = 0;
  SweepInto(fd, folder, 0, entries, sweep);
  sweep.folders << folder;
  return sweep;
}

// Entries in others go first so the folders can be empty. Folders are removed in list order,
// deepest first, and ENOENT counts as gone. The regular files are not touched here; any left
// behind make rmdir fail and the result false.
bool RemoveSweptFolders(const FolderSweep& sweep) {
  bool all = true;
  for (const QString& other : sweep.others) {
    if (::unlink(QFile::encodeName(other).constData()) != 0 && errno != ENOENT) all = false;
  }
  for (const QString& folder : sweep.folders) {
    if (::rmdir(QFile::encodeName(folder).constData()) != 0 && errno != ENOENT) all = false;
  }
  return all;
}

}  // namespace vesp::browser
