// The folder an export writes into, walked from a descriptor of that folder: every folder
// below it is entered with openat and O_NOFOLLOW, every file and folder is made with
// openat/mkdirat in the folder just entered. A folder swapped for a link between two steps
// of the walk stops the walk there; nothing is ever written outside the chosen folder.
#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <vector>

namespace vesp::browser {

enum class LocalKind { Missing, Folder, File, Other };

class TLocalTree {
 public:
  // The folder the user chose (followed like any path the user typed).
  explicit TLocalTree(const QString& root);
  ~TLocalTree();
  TLocalTree(const TLocalTree&) = delete;
  TLocalTree& operator=(const TLocalTree&) = delete;

  bool IsOpen() const { return rootFd_ >= 0; }
  const QString& Root() const { return root_; }

  // The part of path below the root ("a/b/c.txt"); empty when path is not below it.
  QString Relative(const QString& path) const;

  // What lies at relative, without following a link; Other also when a folder above it
  // is not a real folder.
  LocalKind KindOf(const QString& relative) const;
  // Makes the folder (mode 0700). False with errno set on failure.
  bool MakeFolder(const QString& relative) const;
  // Creates or replaces a regular file (mode 0600); -1 with errno set on failure.
  int CreateFile(const QString& relative) const;
  // Overwrites the file with zeros and removes it.
  bool WipeFile(const QString& relative) const;
  // Opens the file at relative (flags | O_NOFOLLOW); -1 with errno set on failure.
  int OpenFile(const QString& relative, int flags) const;

  // True while the root's path still leads to the folder opened at the start.
  bool PathLeadsHere() const;

  // A descriptor of the folder that holds relative's last component, and that component;
  // -1 with errno set when a step is missing or not a real folder.
  int OpenParent(const QString& relative, QByteArray* last) const;
  // relative split into its components; false (errno EINVAL) for an empty path and one
  // with a "." or ".." component.
  static bool SplitRelative(const QString& relative, std::vector<QByteArray>* parts);
  int RootFd() const { return rootFd_; }

 private:
  QString root_;
  int rootFd_ = -1;
  dev_t rootDevice_ = 0;
  ino_t rootInode_ = 0;
};

// The folders of one tree a job writes into, held open from one step to the next: the
// files of a folder are made from one descriptor of it rather than from a walk for each.
// Before each use every step of the path is checked to lead still to the folder held
// (fstatat without following a link, device and inode compared); a step that does not is
// entered afresh as the walk does, so a folder swapped for a link stops there as well.
class TFolderCursor {
 public:
  explicit TFolderCursor(const TLocalTree& tree) : tree_(tree) {}
  // The folder that holds relative's last component (owned by the cursor, valid until
  // its next call) and that component; -1 with errno set as OpenParent does.
  int ParentOf(const QString& relative, QByteArray* last);
  // What lies at relative, as TLocalTree::KindOf says.
  LocalKind KindOf(const QString& relative);

 private:
  struct Level {
    QByteArray name;
    platform::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  const TLocalTree& tree_;
  std::vector<Level> levels_;
};

}  // namespace vesp::browser
