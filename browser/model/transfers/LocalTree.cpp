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

TLocalTree::TLocalTree(const QString& root) : root_(QDir::cleanPath(root)) {
  rootFd_ = ::open(QFile::encodeName(root_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (rootFd_ >= 0 && ::fstat(rootFd_, &st) == 0) {
    rootDevice_ = st.st_dev;
    rootInode_ = st.st_ino;
  }
}

bool TLocalTree::PathLeadsHere() const {
  struct stat st {};
  return rootFd_ >= 0 && ::stat(QFile::encodeName(root_).constData(), &st) == 0 &&
         st.st_dev == rootDevice_ && st.st_ino == rootInode_;
}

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

QString TLocalTree::Relative(const QString& path) const {
  const QString clean = QDir::cleanPath(path);
  const QString prefix = root_.endsWith(QLatin1Char('/')) ? root_ : root_ + QLatin1Char('/');
  if (!clean.startsWith(prefix) || clean.size() == prefix.size()) return QString();
  return clean.mid(prefix.size());
}

int TLocalTree::OpenParent(const QString& relative, QByteArray* last) const {
  if (rootFd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) {
    errno = EINVAL;
    return -1;
  }
  for (const QString& part : parts) {
    if (part == QStringLiteral(".") || part == QStringLiteral("..")) {
      errno = EINVAL;
      return -1;
    }
  }
  int fd = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  for (qsizetype i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    const int next = ::openat(fd, QFile::encodeName(parts[i]).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    errno = e;
    fd = next;
  }
  if (fd >= 0) *last = QFile::encodeName(parts.last());
  return fd;
}

LocalKind TLocalTree::KindOf(const QString& relative) const {
  QByteArray name;
  const int dir = OpenParent(relative, &name);
  if (dir < 0) return errno == ENOENT ? LocalKind::Missing : LocalKind::Other;
  struct stat st {};
  const int r = ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW);
  const int e = errno;
  ::close(dir);
  if (r != 0) return e == ENOENT ? LocalKind::Missing : LocalKind::Other;
  if (S_ISDIR(st.st_mode)) return LocalKind::Folder;
  if (S_ISREG(st.st_mode)) return LocalKind::File;
  return LocalKind::Other;
}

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
