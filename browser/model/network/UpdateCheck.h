// The update check: fetches the control file and its signature over HTTPS, trusts it only
// when the signature verifies, and offers only versions above the running one; the
// installation downloads every named file into a private folder, checks its size and
// SHA-256 against the signed control file, and only then moves the files into place.
#pragma once

#include "browser/updatecontrol/UpdateControl.h"

#include <string>

namespace vesp::browser {

struct UpdateTrust {
  // The folder on the update server that holds control.inf, control.inf.sig and the files.
  std::string baseUrl = "https://update.tarnwillow.de/files/vespzuvo/";
  Ed25519PublicKey publicKey = kUpdatePublicKey;
  std::string caFile;  // empty: the system's certificate store
  long connectTimeoutSeconds = 15;
  long stallSeconds = 20;  // no byte for this long ends the transfer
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

UpdateCheckResult CheckForNewerVersion(const UpdateTrust& trust, const std::string& runningVersion);

// Downloads and installs the files of a control file that CheckForNewerVersion found.
// False (and why) when any download or check fails; nothing is then replaced.
bool DownloadAndInstallUpdate(const UpdateTrust& trust, const UpdateControl& control,
                              const std::string& programDir, std::string* why);

}  // namespace vesp::browser
