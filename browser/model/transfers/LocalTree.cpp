/*
 * Keeps every write of an export inside one chosen folder by walking descriptors instead of
 * resolving paths. TLocalTree opens the root once and records its device and inode. Each operation
 * splits the relative path, rejects "." and "..", and walks from a copy of the root descriptor
 * through each folder with O_NOFOLLOW. It then acts on the last component with an *at call and
 * closes the walked descriptor. TFolderCursor keeps the walked folders open between calls and
 * checks each held level against its name, device and inode before reusing it.
 */
#include "browser/model/transfers/LocalTree.h"

#include "browser/model/transfers/LocalExport.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesp::browser {

// The root is cleaned so that Relative compares prefixes in the same form. It is opened following
// links. When fstat fails, the descriptor stays open but device and inode stay 0, so PathLeadsHere
// is unlikely to match.
TLocalTree::TLocalTree(const QString& root) : root_(QDir::cleanPath(root)) {
  rootFd_ = ::open(QFile::encodeName(root_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (rootFd_ >= 0 && ::fstat(rootFd_, &st) == 0) {
    rootDevice_ = st.st_dev;
    rootInode_ = st.st_ino;
  }
}

// stat follows links, so any path that still resolves to the recorded device and inode counts. It
// is false when the root never opened, is gone, or now names another folder.
bool TLocalTree::PathLeadsHere() const {
  struct stat st {};
  return rootFd_ >= 0 && ::stat(QFile::encodeName(root_).constData(), &st) == 0 &&
         st.st_dev == rootDevice_ && st.st_ino == rootInode_;
}

// The caller's flags, such as O_CREAT, pass through. errno is saved across the close of the parent
// so the caller sees openat's error.
int TLocalTree::OpenFile(const QString& relative, int flags) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
  const int e = errno;
  ::close(dir);
  errno = e;
  return fd;
}

TLocalTree::~TLocalTree() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

// For root "/srv/out", "/srv/out/a/../b.txt" cleans to "b.txt". "/srv/out" itself and
// "/srv/outx/f" give empty. With root "/", the prefix is "/" and path "/" equals it in size, so it
// gives empty.
QString TLocalTree::Relative(const QString& path) const {
  const QString clean = QDir::cleanPath(path);
  const QString prefix = root_.endsWith(QLatin1Char('/')) ? root_ : root_ + QLatin1Char('/');
  if (!clean.startsWith(prefix) || clean.size() == prefix.size()) return QString();
  return clean.mid(prefix.size());
}

// Empty components are skipped, so "a//b/" gives {"a", "b"}. A path that is empty or only slashes
// fails with EINVAL.
bool TLocalTree::SplitRelative(const QString& relative, std::vector<QByteArray>* parts) {
  parts->clear();
  for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QStringLiteral(".") || part == QStringLiteral("..")) {
      errno = EINVAL;
      return false;
    }
    parts->push_back(QFile::encodeName(part));
  }
  if (parts->empty()) errno = EINVAL;
  return !parts->empty();
}

int TLocalTree::OpenParent(const QString& relative, QByteArray* last) const {
  if (rootFd_ < 0) {
    errno = EBADF;
    return -1;
  }
  std::vector<QByteArray> parts;
  if (!SplitRelative(relative, &parts)) return -1;
  // A duplicate of the root lets the loop close every descriptor it replaces without ever closing
  // rootFd_. For "a/b/c.txt" it opens a, then b inside a, closing a, and returns b with "c.txt". A
  // link at any step fails the openat. The caller owns the result.
  int fd = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(fd, parts[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    errno = e;
    fd = next;
  }
  // On failure *last is left unchanged.
  if (fd >= 0) *last = parts.back();
  return fd;
}

namespace {

// Links, devices, FIFOs and sockets are Other, as is any lstat failure except ENOENT.
LocalKind KindAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? LocalKind::Missing : LocalKind::Other;
  if (S_ISDIR(st.st_mode)) return LocalKind::Folder;
  if (S_ISREG(st.st_mode)) return LocalKind::File;
  return LocalKind::Other;
}

}  // namespace

int TFolderCursor::ParentOf(const QString& relative, QByteArray* last) {
  if (tree_.RootFd() < 0) {
    errno = EBADF;
    return -1;
  }
  std::vector<QByteArray> parts;
  if (!TLocalTree::SplitRelative(relative, &parts)) return -1;
  const size_t depth = parts.size() - 1;
  // The levels held that are still this path's folders, each checked where it lies.
  size_t kept = 0;
  // Reuse stops at the first held level whose name differs, or whose entry is no longer a real
  // folder with the same device and inode.
  for (; kept < levels_.size() && kept < depth; ++kept) {
    const Level& level = levels_[kept];
    const int parent = kept == 0 ? tree_.RootFd() : levels_[kept - 1].fd.get();
    struct stat st {};
    if (level.name != parts[kept] ||
        ::fstatat(parent, level.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != level.device || st.st_ino != level.inode) {
      break;
    }
  }
  // Drops, and so closes, the level at the mismatch and every deeper one. Held a, b, c and asked
  // for "a/x/f": a is kept, b and c go, x is opened.
  levels_.resize(kept);
  for (size_t i = kept; i < depth; ++i) {
    const int parent = i == 0 ? tree_.RootFd() : levels_[i - 1].fd.get();
    Level level;
    level.name = parts[i];
    level.fd = platform::UniqueFd(
        ::openat(parent, parts[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Returns -1 with the failed call's errno; the levels opened so far stay held.
    if (!level.fd.ok() || ::fstat(level.fd.get(), &st) != 0) return -1;
    level.device = st.st_dev;
    level.inode = st.st_ino;
    levels_.push_back(std::move(level));
  }
  *last = parts.back();
  // A one-component path is answered with the root's descriptor; the caller must not close either
  // result.
  return depth == 0 ? tree_.RootFd() : levels_.back().fd.get();
}

LocalKind TFolderCursor::KindOf(const QString& relative) {
  QByteArray name;
  const int dir = ParentOf(relative, &name);
  if (dir < 0) return errno == ENOENT ? LocalKind::Missing : LocalKind::Other;
  return KindAt(dir, name.constData());
}

LocalKind TLocalTree::KindOf(const QString& relative) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return errno == ENOENT ? LocalKind::Missing : LocalKind::Other;
  const LocalKind kind = KindAt(dir, name.constData());
  ::close(dir);
  return kind;
}

// The 0700 mode is reduced further by the process umask.
bool TLocalTree::MakeFolder(const QString& relative) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return false;
  const int r = ::mkdirat(dir, name.constData(), 0700);
  const int e = errno;
  ::close(dir);
  errno = e;
  return r == 0;
}

int TLocalTree::CreateFile(const QString& relative) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return -1;
  // errno is carried past the close so a failed create reports its own cause.
  const int fd = CreatePrivateFileAt(dir, name.constData());
  const int e = errno;
  ::close(dir);
  errno = e;
  return fd;
}

bool TLocalTree::WipeFile(const QString& relative) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return false;
  const bool gone = WipeFileAt(dir, name.constData());
  ::close(dir);
  return gone;
}

}  // namespace vesp::browser
