// Resolving a path one component at a time, as the kernel does, but seeing every link on
// the way: each component is taken with O_PATH|O_NOFOLLOW from the folder before it, and
// a link is read and its target walked in its place. The walk ends at the folder that
// holds the last component, pinned as a descriptor, so that what is opened, made or
// renamed there is reached through that folder whatever the path's folders lead to later.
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
  // Every link followed on the way is the effective user's or root's.
  bool linksTrusted = true;
};

// Walks path (relative ones from the working folder). Every link in the folders on the
// way is followed; with followLast a link as the last component too, so that name is then
// no link (unless it changed meanwhile). A missing last component is no failure: name is
// where it would be. A path ending in a slash ends in ".". False with errno set (ENOENT,
// ENOTDIR, ELOOP past kMostLinksFollowed links, ENAMETOOLONG ...).
bool WalkPath(const std::string& path, bool followLast, WalkedPath& out);

}  // namespace vesp::platform
