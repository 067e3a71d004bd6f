// A file the engine makes (a header backup, a glued file, a partition image, a copy, a new
// container): a new file of mode 0600, locked, in the folder its name lies in, reached
// through that folder's descriptor from the start to the end, and put at the name only
// once it is complete. Whoever could read the file that was at the name before (through
// that name or a descriptor opened earlier) sees none of the new bytes; a file that is
// never completed leaves the name as it was.
//
// The folders on the way are walked one component at a time (platform/path_walk.h); a
// link of another user's on the way makes the name unusable (kFailed, EACCES). A link as
// the last component is never followed: it is a name taken. An existing file at the name
// is replaced only when it is a regular file of the caller's, not locked by another,
// never one of keep, and (with privateOnly) with one link and no write bit for group or
// others.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "driver_engine/io/host_file.h"
#include "driver_engine/io/safe_open.h"
#include "platform/unique_fd.h"

namespace vesp::driver {

struct OutputRules {
  bool privateOnly = true;
  // At a free name the file is made there at once (and stays as far as it was written
  // when it is not completed); else it is always made beside the name first.
  bool atFreeName = false;
};

class OutputFile {
 public:
  // kOpened with the file in out, else why not; the outcome's error says why a kFailed
  // failed (EACCES for a link of someone else's on the way).
  static OpenOutcome Open(const char* path, std::initializer_list<std::optional<FileIdentity>> keep,
                          const OutputRules& rules, std::unique_ptr<OutputFile>& out);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Open for writing until Commit.
  int fd() const { return file_.fd(); }
  // Makes the file durable, puts it at the name (in the folder walked at the open), makes
  // that durable too and closes the file (fd() is then no longer open). False when any of
  // it fails, when the temporary name no longer holds the file written, when the name no
  // longer holds the file found there at the open (or, for a free one, is taken by now),
  // or when after the rename the name holds anything but the file written; what was
  // written is then emptied and nothing else is touched.
  bool Commit();

 private:
  OutputFile() = default;

  platform::UniqueFd folder_;
  std::string name_;
  std::string temporary_;  // empty when the file was made at the name itself
  bool beside_ = false;    // made at temporary_: emptied when it is never put at the name
  HostFile file_;
  HostFile old_;  // the file at the name, held locked until it is replaced
  std::optional<FileIdentity> oldIdentity_;
  bool committed_ = false;
};

}  // namespace vesp::driver
