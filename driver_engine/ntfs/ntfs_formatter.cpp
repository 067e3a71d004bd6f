#include "driver_engine/ntfs/ntfs_formatter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver_engine/ntfs/drive_view.h"
#include "driver_engine/system/system_program.h"

namespace vesp::ntfs {

namespace {

using driver::OpenRootProgram;
using driver::SpawnRootProgram;
using driver::WaitForChild;

constexpr int32_t kStatusNoRights = 80;

}  // namespace

NtfsFormatter::NtfsFormatter(VolumeProgressCallback callback, const uint32_t (&passThrough)[6])
    : callback_(callback) {
  std::memcpy(pass_, passThrough, sizeof pass_);
}

NtfsFormatter::~NtfsFormatter() { explicit_bzero(pass_, sizeof pass_); }

int32_t NtfsFormatter::Report(int32_t value, int32_t kind) {
  if (callback_ == nullptr) return 0;
  return callback_(value, kind, pass_[0], pass_[1], pass_[2], pass_[3], pass_[4], pass_[5]);
}

bool NtfsFormatter::OnCommand(FormatCommand command, int32_t value) {
  switch (command) {
    case kFormatProgress: {
      ++counter_;
      if (counter_ == 1 && Report(0, kKindProgressBegun) != 0) return false;
      return Report(value, kKindPercent) == 0;
    }
    case kFormatStructureDone:
      counter_ = 0;
      return Report(0, kKindStructureDone) == 0;
    case kFormatInsufficientRights:
      status_ = kStatusNoRights;
      return true;
    case kFormatDone:
      if (value != 0) {
        (void)Report(0, kKindProgressBegun);
        (void)Report(100, kKindFinished);
      } else if (status_ == 0) {
        status_ = kStatusFormatFailed;
      }
      return true;
    case kFormatStructureProgress:
      ++counter_;
      return Report(0, counter_ == 1 ? kKindStructureBegun : kKindStructureStep) == 0;
  }
  return true;
}

// mkntfs on the view: quick unless a full format is asked for, forced (the view is a file,
// not a device), an empty label, its own cluster size. A stop asked for by the callback
// ends it at once; what it wrote by then stays.
void NtfsFormatter::RunMkntfs(int program, const char* viewPath, bool quick) {
  std::vector<std::string> words = {"mkntfs"};
  if (quick) words.push_back("-Q");
  // mkntfs takes no "--"; the view's path is absolute, so it cannot pass for an option.
  words.insert(words.end(), {"-F", "-L", "", viewPath});
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    OnCommand(kFormatDone, 0);
    return;
  }
  const pid_t child = SpawnRootProgram(program, words, output[1]);
  close(output[1]);
  if (child < 0) {
    close(output[0]);
    OnCommand(kFormatDone, 0);
    return;
  }
  MkntfsOutput reader(
      [this](FormatCommand command, int32_t value) { return OnCommand(command, value); });
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!reader.Feed(buffer, static_cast<size_t>(n))) {
      kill(child, SIGKILL);
      break;
    }
  }
  close(output[0]);
  const int exitStatus = WaitForChild(child);
  // A format stopped on request counts as one that failed.
  OnCommand(kFormatDone, !reader.stopped() && exitStatus == 0 ? 1 : 0);
}

int32_t NtfsFormatter::Format(const char* drive, bool quick) {
  status_ = 0;
  counter_ = 0;
  const int program = OpenRootProgram({"/usr/sbin/mkntfs", "/sbin/mkntfs"});
  if (program < 0) return kStatusFormatRoutineMissing;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  (void)Report(0, kKindStart);
  // Only a drive the driver mounted from a container has a view; anything else is
  // refused as a format that failed.
  std::optional<std::string> view;
  if (letter >= 'A' && letter <= 'Z') view = RequestRawView(static_cast<uint32_t>(letter - 'A'));
  if (!view) {
    OnCommand(kFormatDone, 0);
  } else {
    RunMkntfs(program, view->c_str(), quick);
    // Whatever the sectors hold now (the new NTFS, or still the old file system after a
    // stop) is served at the drive's folder again.
    (void)RequestFileSystemView(static_cast<uint32_t>(letter - 'A'));
  }
  close(program);
  return status_;
}

}  // namespace vesp::ntfs
