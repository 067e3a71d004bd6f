// The FTP side of the backup upload: connection test, remote folders and the transfer
// itself, through libcurl. Explicit TLS (AUTH TLS, certificates checked) is always tried
// first; plain FTP is used only when the caller says so after the server refused TLS.
#pragma once

#include "browser/model/base/PasswordText.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesp::browser {

struct FtpTarget {
  std::string host;  // "name" or "name:port"
  std::string user;
  bool passive = true;
  bool plain = false;  // TLS refused and the user agreed to go on without it
  std::string caFile;  // empty: the system's certificate store
  long timeoutSeconds = 60;
};

enum class FtpResult {
  Ok,
  TlsRefused,  // the server offers no TLS: the caller may ask and try again with plain
  Failed,
  Cancelled,
  // The whole file is on the server under its ".part" name, but it was not renamed to its
  // own name (refused, or the connection ended first): the upload did not land, and the
  // ".part" file stays there.
  NotRenamed,
  QuitFailed,  // the file is in place under its own name; closing the session failed
};

// Stops a running step from another thread at once, also while it waits for a server that
// does not answer: the step's connections are shut down and it returns Cancelled.
class FtpStop {
 public:
  void Stop();
  bool Stopped() const;
  // For the transfer: the sockets it opens and closes.
  int Open(int domain, int type, int protocol);
  void Close(int fd);

 private:
  mutable std::mutex lock_;
  bool stopped_ = false;
  std::vector<int> open_;
};

struct FtpEvents {
  // One line of the conversation or a result; error lines are failures. Passwords never
  // reach it.
  std::function<void(const std::string& line, bool error)> log;
  // Bytes sent so far; false asks to stop.
  std::function<bool(int64_t sent)> progress;
  FtpStop* stop = nullptr;  // optional
};

// The remote folder as typed: "\" becomes "/", empty parts ("//") are dropped. Parts with
// control characters are refused (nullopt-like: ok false), as they would end an FTP command.
std::vector<std::string> SplitRemoteFolder(const std::string& typed, bool* ok);

// Logs in and out again. events.progress, when set, is asked while it waits; false stops it.
FtpResult FtpCheckConnection(const FtpTarget& target, const SecretBytes& password,
                             FtpEvents& events);

// Logs in and creates the folders one by one (a folder that exists or cannot be made is
// passed by).
FtpResult FtpCreateFolders(const FtpTarget& target, const SecretBytes& password,
                           const std::vector<std::string>& folders, FtpEvents& events);

// Sends localFile into the folder as "<name>.part", renames it to its name when the server
// has taken the whole file, and ends the session with QUIT. The partial file is deleted
// when the transfer fails or is stopped before the server has the whole file; a whole one
// that was not renamed stays (NotRenamed). While it runs, the file is listed as being
// uploaded (device and inode).
FtpResult FtpUploadFile(const FtpTarget& target, const SecretBytes& password,
                        const std::string& localFile, const std::vector<std::string>& folders,
                        FtpEvents& events);

// Where an upload of localFile into the folders waits for its rename, as the server's
// absolute path ("/a/b/name.part").
std::string RemotePartPath(const std::string& localFile, const std::vector<std::string>& folders);

// True while an upload reads this file (the same device and inode, under any name).
bool IsFileBeingUploaded(const std::string& path);

// The same file (device and inode) under any two names; false when either is missing.
bool IsSameFile(const std::string& a, const std::string& b);

// ceiling(value * 100 / total) without overflow for any 64-bit sizes; total > 0.
int UploadPercent(int64_t value, int64_t total);

// The protocol line as the log shows it: a password sent is replaced by stars.
std::string RedactFtpLine(const std::string& line);

}  // namespace vesp::browser
