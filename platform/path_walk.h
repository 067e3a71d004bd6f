// Resolving a path one component at a time, as the kernel does, but seeing every link on
// the way: each component is taken with O_PATH|O_NOFOLLOW from the folder before it, and
// a link is read and its target walked in its place. The walk ends at the folder that
// holds the last component, pinned as a descriptor, so that what is opened, made or
// renamed there is reached through that folder whatever the path's folders lead to later.
//
// A link of the proc file system (/proc/self, /proc/<pid>/fd/N, /dev/fd/N through
// /proc/self/fd) is followed as the kernel follows it, by opening it, never by its text:
// a descriptor's link leads to the descriptor's file even when its name is gone or names
// something else by now. Its owner is the process's (root for /proc/self itself).
//
// Whoever owns a link decides where it leads. A write follows a link only when the caller
// (the effective user) or root made it; a link of anybody else's on the way, in the
// middle of the path as much as at its end, marks the walk as one that must not be
// written through. Reads may follow any link.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace vesp::platform {

// As many links as the kernel follows in one lookup.
inline constexpr int kMostLinksFollowed = 40;

struct WalkedPath {
  UniqueFd folder;   // O_PATH descriptor of the folder that holds name
  std::string name;  // the last component: no slash, never empty
  // When the last component was a link of the proc file system to something other than
  // a folder (followLast): that object itself (O_PATH), which has no folder and name that
  // would reach it; folder is then closed and name empty.
  UniqueFd reached;
  // Every link followed on the way is the effective user's or root's.
  bool linksTrusted = true;
};

// Walks path (relative ones from the working folder). Every link in the folders on the
// way is followed; with followLast a link as the last component too, so that name is then
// no link (unless it changed meanwhile). A missing last component is no failure: name is
// where it would be. A path ending in a slash ends in ".". False with errno set (ENOENT,
// ENOTDIR, ELOOP past kMostLinksFollowed links, ENAMETOOLONG ...).
//
// With procLinks kRefuse a path that passes a link of the proc file system fails with
// EXDEV: such a path names a file only for the process that walks it, and a process that
// walks a path for another (the driver for the engine) must not take it for the caller's.
enum class ProcLinks { kFollow, kRefuse };
bool WalkPath(const std::string& path, bool followLast, WalkedPath& out,
              ProcLinks procLinks = ProcLinks::kFollow);

// True when the link (an O_PATH|O_NOFOLLOW descriptor of it) lies in the proc file system.
bool IsProcLink(int link);

}  // namespace vesp::platform
