// The window's FTP commands: the connection test and the backup upload, with the workers
// that talk to the server and the progress display.
#pragma once

#include "browser/model/network/FtpUpload.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/Prompter.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class QCheckBox;
class QFileDialog;
class QLineEdit;
class QProgressBar;
class QProgressDialog;
class QWidget;

namespace vesp::browser {

class TFtpCommands : public QObject {
  Q_OBJECT
 public:
  TFtpCommands(IPrompter& prompter, TBrowserSession& session, QObject* parent = nullptr);
  ~TFtpCommands() override;

  void acFTPCheckExecute();
  void acFTPUploadExecute();
  void UpdateFtpProgress(int64_t value);
  // The file dialog of the local container file; the chosen file goes into edtFTPLocalFile.
  void ChooseLocalFile(QWidget* parent);
  static std::unique_ptr<QFileDialog> MakeLocalFileDialog(QWidget* parent);
  // The wait box shown while the connection test or the folder creation runs; null otherwise.
  QProgressDialog* WaitBox() const { return wait_; }
  bool Running() const { return worker_.joinable() && session_.State().uploading; }

  QLineEdit* edtFTPAdress = nullptr;
  QLineEdit* edtFTPUser = nullptr;
  QLineEdit* edtFTPLocalFile = nullptr;
  QLineEdit* edtRemoteDir = nullptr;
  QCheckBox* cbPassiv = nullptr;
  QProgressBar* prgBarFTP = nullptr;
  QProgressBar* circi = nullptr;
  std::function<void(const QString& title, const QString& text, uint32_t colour)> log;
  std::function<void()> changed;
  std::string caFile;  // tests: the certificate of their own server

 private:
  bool AskFtpPassword(SecretBytes* password);
  FtpTarget Target() const;
  // Runs step with TLS; when the server has none, asks once whether to go on without.
  FtpResult WithTlsOrConsent(FtpTarget& target,
                             const std::function<FtpResult(const FtpTarget&)>& step, bool* asked);
  // Runs step on a worker while a modal box with "Abbruch" waits; the box stops the step at
  // its next progress report. Log lines reach the window in order, from its own thread.
  // Log lines of a worker, handed to the window thread.
  std::function<void(const std::string&, bool)> WorkerLog();
  FtpResult OnWorker(const QString& title, const std::function<FtpResult(FtpEvents&)>& step);
  void Error(const QString& text);

  IPrompter& prompter_;
  TBrowserSession& session_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  QProgressDialog* wait_ = nullptr;
  int64_t uploadFileSize = -1;
};

}  // namespace vesp::browser
