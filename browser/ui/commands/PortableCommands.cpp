/*
 * Drives the two portable-copy commands around the session's busy state. The USB copy is a
 * TTransferJob built from three steps. start asks for a folder on the window thread, execute
 * copies on the job's worker and reports progress through Synchronize, and terminate resets the
 * panels and logs the outcome. The U3 package is built inside its command. Window input is held
 * back while a worker writes the archive and posts percentages back.
 */
#include "browser/ui/commands/PortableCommands.h"

#include "browser/model/base/Texts.h"
#include "browser/model/session/LogBook.h"
#include "browser/ui/commands/WorkerWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>

namespace vesp::browser {

TPortableCommands::TPortableCommands(IPrompter& prompter, TBrowserSession& session,
                                     PortableSources sources, QObject* parent)
    : QObject(parent), prompter_(prompter), session_(session), sources_(std::move(sources)) {
  // The default save dialog, replaceable from outside. Cancel or an empty selection gives nullopt,
  // and the command then only clears busy again.
  choosePackageFile = []() -> std::optional<QString> {
    QFileDialog d(nullptr, QStringLiteral("U3 Installationsdatei speichern als..."));
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix(QStringLiteral("u3p"));
    d.setNameFilter(QStringLiteral("U3 Installationsdatei (*.u3p)"));
    d.selectFile(QStringLiteral("Tarnwillow Vesp Zuvo U3"));
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
    return d.selectedFiles().first();
  };
  TTransferJob::Steps steps;
  // Busy is set before the folder question, so the commands that check it stay off. A cancelled
  // question marks the job cancelled and returns false.
  steps.start = [this] {
    session_.SetBusy(true);
    if (changed) changed();
    const auto folder =
        prompter_.ChooseFolder(QStringLiteral("Verzeichnis auswählen"), QString(), true);
    if (!folder) {
      session_.CancelJob();
      usbResult_ = PortableResult::Cancelled;
      return false;
    }
    if (progress) {
      progress->setValue(0);
      progress->setTextVisible(true);
    }
    session_.ClearCancel();
    // The settings are read here on the window thread, before the worker copies with them.
    if (sources_.currentSettings) sources_.settingsNow = sources_.currentSettings();
    usbTarget_ = *folder;
    usbFailure_.clear();
    return true;
  };
  steps.execute = [this] {
    usbResult_ = CopyForUsb(
        sources_, usbTarget_,
        [this](const UsbProgress& p) {
          // Starts true so that a Synchronize call that did not run the block counts as a stop.
          // The copy goes on only when the block ran and the session holds no cancel.
          bool cancelled = true;
          const bool asked = usbJob_->Synchronize([&] {
            ShowUsbProgress(p);
            cancelled = session_.State().cancelJob;
          });
          return asked && !cancelled;
        },
        &usbFailure_);
  };
  steps.terminate = [this] {
    session_.SetBusy(false);
    if (progress) {
      progress->setValue(0);
      progress->setTextVisible(false);
    }
    if (statusPanel2) statusPanel2->clear();
    if (statusPanel4) statusPanel4->clear();
    if (log) {
      // Failed wins over a cancel. A cancel from the session or from the start step is logged red;
      // anything else is logged green.
      if (usbResult_ == PortableResult::Failed) {
        log(QStringLiteral("USB"),
            QStringLiteral("Installation fehlgeschlagen: ") + HtmlEscape(usbFailure_), kLogRed);
      } else if (session_.State().cancelJob || usbResult_ == PortableResult::Cancelled) {
        log(QStringLiteral("USB"), QStringLiteral("Installation abgebrochen"), kLogRed);
      } else {
        log(QStringLiteral("USB"), QStringLiteral("Installation erfolgreich durchgeführt"),
            kLogGreen);
      }
    }
    if (changed) changed();
  };
  usbJob_ = std::make_unique<TTransferJob>(std::move(steps), this);
}

TPortableCommands::~TPortableCommands() = default;

void TPortableCommands::ShowUsbProgress(const UsbProgress& p) {
  if (statusPanel2)
    statusPanel2->setText(QStringLiteral("<b>Aktion: %1</b>").arg(p.statusText.toHtmlEscaped()));
  if (statusPanel4) statusPanel4->setText(p.currentFile.toHtmlEscaped());
  if (progress) progress->setValue(p.percent);
}

void TPortableCommands::acCreateUSBExecute() {
  // Does nothing while another job or an upload runs.
  if (session_.State().busy || session_.State().uploading) return;
  usbJob_->Start();
}

void TPortableCommands::acCreateU3Execute() {
  // In U3 mode the package command does nothing either.
  if (session_.State().busy || session_.State().uploading || u3Mode) return;
  session_.SetBusy(true);
  const auto file = choosePackageFile();
  if (file) {
    QString failure;
    PortableResult r = PortableResult::Failed;
    if (progress) {
      progress->setValue(0);
      progress->setTextVisible(true);
    }
    // The archive is written on a worker so that its percentage is drawn while it grows;
    // the window takes no input meanwhile, as it is busy.
    QPointer<QProgressBar> bar(progress);
    if (sources_.currentSettings) sources_.settingsNow = sources_.currentSettings();
    WaitForWorker(
        [&] {
          r = BuildU3Package(sources_, *file, &failure, [this, bar](int percent) {
            QMetaObject::invokeMethod(
                this,
                [bar, percent] {
                  if (bar) bar->setValue(percent);
                },
                Qt::QueuedConnection);
          });
        },
        QEventLoop::ExcludeUserInputEvents);
    QCoreApplication::sendPostedEvents(this);  // the last percentages before the panel resets
    if (progress) {
      progress->setValue(0);
      progress->setTextVisible(false);
    }
    MessageRequest m;
    m.caption = QStringLiteral("Tarnwillow Vesp Zuvo");
    if (r == PortableResult::Done) {
      m.kind = MessageKind::Information;
      m.text = QStringLiteral("U3 Paket erfolgreich erstellt!");
    } else {
      m.kind = MessageKind::Error;
      m.text = QStringLiteral("Während des Erstellens ist ein Fehler aufgetreten!");
      // Only the failure text goes to the log; the box shows a general text.
      if (log) log(QStringLiteral("U3"), HtmlEscape(failure), kLogRed);
    }
    prompter_.ShowMessage(m);
  }
  // Busy is cleared on every path, including a cancelled save dialog.
  session_.SetBusy(false);
  if (changed) changed();
}

}  // namespace vesp::browser
