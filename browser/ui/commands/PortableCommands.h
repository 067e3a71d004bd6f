// The window's commands for the portable copies: the USB copy as a worker job and the U3
// package, whose archive is written on a worker while the window shows its percentage.
#pragma once

#include "browser/model/desktop/PortableCopy.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/TransferJob.h"

#include <QObject>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;

namespace vesp::browser {

class TPortableCommands : public QObject {
  Q_OBJECT
 public:
  TPortableCommands(IPrompter& prompter, TBrowserSession& session, PortableSources sources,
                    QObject* parent = nullptr);
  ~TPortableCommands() override;

  void acCreateUSBExecute();
  void acCreateU3Execute();

  bool u3Mode = false;
  QLabel* statusPanel2 = nullptr;
  QLabel* statusPanel4 = nullptr;
  QProgressBar* progress = nullptr;
  std::function<void(const QString& title, const QString& text, uint32_t colour)> log;
  std::function<void()> changed;
  // The save dialog of the package; tests answer it themselves.
  std::function<std::optional<QString>()> choosePackageFile;

 private:
  void ShowUsbProgress(const UsbProgress& p);

  IPrompter& prompter_;
  TBrowserSession& session_;
  PortableSources sources_;
  std::unique_ptr<TTransferJob> usbJob_;
  QString usbTarget_;
  PortableResult usbResult_ = PortableResult::Cancelled;
  QString usbFailure_;
};

}  // namespace vesp::browser
