// The update check: fetches the control file and its signature over HTTPS, trusts it only
// when the signature verifies, and offers only versions above the running one; the
// installation downloads every named file into a private folder, checks its size and
// SHA-256 against the signed control file, and only then moves the files into place: all of
// them or, when any cannot be placed, none.
#pragma once

#include "browser/updatecontrol/UpdateControl.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vesp::browser {

struct UpdateTrust {
  // The folder on the update server that holds control.inf, control.inf.sig and the files.
  std::string baseUrl = "https://update.tarnwillow.de/files/vespzuvo/";
  Ed25519PublicKey publicKey = kUpdatePublicKey;
  std::string caFile;  // empty: the system's certificate store
  long connectTimeoutSeconds = 15;
  // Fewer than lowSpeedBytes a second over stallSeconds ends the transfer, so that a
  // trickle ends as a stall does.
  long stallSeconds = 20;
  long lowSpeedBytes = 1024;
  long totalSeconds = 600;
  std::string userAgent = "Tarnwillow Vesp Zuvo Update";
};

enum class UpdateStatus {
  NoUpdate,  // signed and valid, but not newer than the running version
  Available,
  NetworkError,  // the server could not be reached or did not answer in time
  Invalid,       // the answer is not a valid, signed control file
};

struct UpdateCheckResult {
  UpdateStatus status = UpdateStatus::NetworkError;
  UpdateControl control;
  std::string detail;
};

// keepGoing, when set, is asked while the control file arrives; false stops the check (a
// NetworkError).
UpdateCheckResult CheckForNewerVersion(const UpdateTrust& trust, const std::string& runningVersion,
                                       const std::function<bool()>& keepGoing = {});

struct UpdateProgress {
  size_t file = 0;  // index into the control file's list
  uint64_t fileDone = 0;
  uint64_t fileSize = 0;
  uint64_t totalDone = 0;
  uint64_t totalSize = 0;
};

// Told while the files download (on the caller's thread); false stops the download.
using UpdateProgressFn = std::function<bool(const UpdateProgress&)>;

enum class InstallResult { Installed, Failed, Cancelled };

// Downloads and installs the files of a control file that CheckForNewerVersion found.
// Failed (and why) when any download, check or placing fails, Cancelled when progress asked
// to stop; in both cases every file of the program is as it was.
InstallResult DownloadAndInstallUpdate(const UpdateTrust& trust, const UpdateControl& control,
                                       const std::string& programDir, std::string* why,
                                       const UpdateProgressFn& progress = {});

}  // namespace vesp::browser
