#include "driver_engine/io/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/path_walk.h"

namespace vesp::driver {
namespace {

constexpr int kNameTries = 64;

OpenOutcome Failed(int error) {
  OpenOutcome outcome;
  outcome.error = error;
  return outcome;
}

// A hidden name beside name for the new file, with six random letters.
std::string NameBeside(const std::string& name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t random[6] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only the name's uniqueness depends on it; O_EXCL guards the rest.
    const uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                         reinterpret_cast<uintptr_t>(&random);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
  }
  // Room for the dot, the suffix and its letters within a name's limit.
  std::string beside(1, '.');
  beside.append(name, 0, 200);
  beside.append(".new-");
  for (uint8_t r : random) beside += kLetters[r % (sizeof kLetters - 1)];
  return beside;
}

std::optional<FileIdentity> IdentityAt(int folder, const std::string& name) {
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool SyncFolder(int folder) {
  platform::UniqueFd opened(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return opened.ok() && fsync(opened.get()) == 0;
}

// Puts from at the free name to; fails when the name was taken meanwhile.
bool RenameToFreeName(int folder, const std::string& from, const std::string& to) {
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second name fails as well when taken.
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  unlinkat(folder, from.c_str(), 0);
  return true;
}

}  // namespace

OpenOutcome OutputFile::Open(const char* path,
                             std::initializer_list<std::optional<FileIdentity>> keep,
                             const OutputRules& rules, std::unique_ptr<OutputFile>& out) {
  // A name that begins with a backslash ("\Device\...", "\\server\share") names no
  // file of this system; it is never made one in the working folder.
  if (path == nullptr || path[0] == '\0' || path[0] == '\\') return Failed(ENOENT);
  std::unique_ptr<OutputFile> output(new OutputFile());
  platform::WalkedPath walked;
  if (!platform::WalkPath(path, false, walked)) return Failed(errno);
  if (!walked.linksTrusted) return Failed(EACCES);

  OpenRules existing;
  existing.access = O_WRONLY;
  existing.create = rules.atFreeName;
  existing.ownedOnly = true;
  existing.privateOnly = rules.privateOnly;
  existing.lock = OpenLock::kExclusive;
  existing.keep = keep;
  HostFile found;
  OpenOutcome outcome = OpenWalked(walked, existing, found);
  if (outcome.status != TargetOpen::kOpened && !(outcome.error == ENOENT && !rules.atFreeName)) {
    return outcome;
  }
  output->folder_ = std::move(walked.folder);
  output->name_ = std::move(walked.name);
  if (outcome.created) {
    output->file_ = std::move(found);
    out = std::move(output);
    return outcome;
  }
  if (found.IsOpen()) {
    output->oldIdentity_ = IdentityOfFd(found.fd());
    output->old_ = std::move(found);
  }

  const int folder = output->folder_.get();
  for (int attempt = 0; attempt < kNameTries && !output->file_.IsOpen(); ++attempt) {
    std::string beside = NameBeside(output->name_);
    output->file_ = HostFile(
        openat(folder, beside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output->file_.IsOpen()) {
      output->temporary_ = std::move(beside);
      output->beside_ = true;
    } else if (errno != EEXIST) {
      return Failed(errno);
    }
  }
  if (!output->file_.IsOpen()) return Failed(EEXIST);
  OpenOutcome made;
  // A umask may have taken bits away, never added any; the mode is set whole.
  if (fchmod(output->file_.fd(), 0600) != 0 || fstat(output->file_.fd(), &made.info) != 0) {
    return Failed(errno);
  }
  if (!LockWholeFile(output->file_.fd(), true, true)) {
    made.status = TargetOpen::kBusy;
    return made;
  }
  made.status = TargetOpen::kOpened;
  made.created = true;
  out = std::move(output);
  return made;
}

OutputFile::~OutputFile() {
  if (committed_ || !file_.IsOpen() || !beside_) return;
  // What was written goes first, through the file's own descriptor, whatever became of its
  // name; the name is then taken away only while it still holds this file.
  (void)!ftruncate(file_.fd(), 0);
  if (!temporary_.empty() && IdentityAt(folder_.get(), temporary_) == IdentityOfFd(file_.fd())) {
    unlinkat(folder_.get(), temporary_.c_str(), 0);
  }
}

bool OutputFile::Commit() {
  if (committed_) return true;
  if (!SyncFile(file_.fd())) return false;
  const int folder = folder_.get();
  const std::optional<FileIdentity> ours = IdentityOfFd(file_.fd());
  if (!ours) return false;
  if (!temporary_.empty()) {
    // Whoever may change the folder may put something else at the temporary name (a link,
    // a FIFO, a file of theirs); a rename would hand that out as the output.
    if (IdentityAt(folder, temporary_) != ours) return false;
    if (oldIdentity_) {
      // rename replaces the name itself, never what a link put there would lead to; a name
      // that holds another file by now is left to it.
      if (IdentityAt(folder, name_) != oldIdentity_) return false;
      if (renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) return false;
    } else if (!RenameToFreeName(folder, temporary_, name_)) {
      return false;
    }
    // The name may have been swapped between the look and the rename: what lies at the
    // name now is what the call reports. Whatever else is there is left as it is (it is
    // not ours to move or remove); the file that was written is emptied by the destructor.
    if (IdentityAt(folder, name_) != ours) {
      temporary_.clear();
      return false;
    }
  }
  committed_ = true;
  old_.Close();
  // Closed (and so unlocked) at once: the caller may hand the file to another user of it
  // right away, while this object lives on.
  const bool closed = file_.Close();
  return SyncFolder(folder) && closed;
}

}  // namespace vesp::driver
