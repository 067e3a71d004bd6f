// "Vesp Laufwerk erstellen": the new container's size, file and password from the dialog,
// the target checked, the driver-based engine's quick detached creation (AES-256 in XTS
// mode) on a worker with progress and cancel, the outcome in the log, and the offer to
// open the new container through the driverless engine.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "browser/model/base/PasswordText.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/engines/TWLInterfaceDyn.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/TransferJob.h"

namespace vesp::browser {

// What the new-container dialog hands over.
struct NewVolumeRequest {
  QString fileName;
  SecretBytes password;  // decoded bytes, or a key file's text
  bool keyFileUsed = false;
  uint64_t sizeKB = 0;
  bool overwriteConfirmed = false;  // the save dialog already asked
};

// The job record of one creation.
struct TCreateVolumeThreadData {
  QByteArray path;   // as the engine gets it
  QString fileName;  // as entered
  SecretBytes password;
  bool keyFileUsed = false;
  uint64_t sizeKB = 0;
  int32_t status = -1;
  int Percent = -1;
  bool Cancel = false;
};

constexpr int32_t kCipherAesXts = TWL_CIPHER_AES256_XTS;

class TVolumeCreation {
 public:
  TVolumeCreation(TBrowserSession& session, TTWLEngine& engine, TTWLFlatEngine& rawEngine,
                  IPrompter& prompter, LogBook& log);
  ~TVolumeCreation();
  TVolumeCreation(const TVolumeCreation&) = delete;
  TVolumeCreation& operator=(const TVolumeCreation&) = delete;

  // What the window supplies.
  std::function<std::optional<NewVolumeRequest>()> askNewVolume;  // nothing: Abbruch
  std::function<void()> closeContainer;                           // the close command
  std::function<QString()> uploadingFile = [] { return QString(); };
  std::function<void()> logChanged = [] {};
  std::function<void()> stateChanged = [] {};  // the busy state or the open container changed

  void acCreateVespDriveExecute();
  bool Running() const { return job_->Running(); }

  // Empty when a container may be written there; otherwise the message why not. An
  // existing regular file needs the replace question first (*exists set).
  QString CheckTarget(const QString& fileName, bool* exists) const;

  // The progress callback the engine calls on the worker (value, kind, six passed values).
  static int32_t CreateVolumeProgress(int32_t value, int32_t kind, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t);

 private:
  bool Start();
  void Execute();
  void Terminate();
  void OpenNewContainer(const TCreateVolumeThreadData& data);
  bool SyncCreateProgress();

  TBrowserSession& session_;
  TTWLEngine& engine_;
  TTWLFlatEngine& rawEngine_;
  IPrompter& prompter_;
  LogBook& log_;
  std::optional<NewVolumeRequest> pending_;
  std::unique_ptr<TCreateVolumeThreadData> data_;
  std::unique_ptr<TTransferJob> job_;
};

// Texts of the command that tests compare.
QString TargetNotAFileText(const QString& fileName);
QString TargetIsOpenContainerText(const QString& fileName);
QString TargetIsUploadingText(const QString& fileName);
QString ReplaceExistingFileQuestion(const QString& fileName);
QString LoadNewContainerQuestion();

}  // namespace vesp::browser
