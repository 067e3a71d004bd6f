/*
 * Runs the update check. A one-second timer counts ten idle ticks and then starts a silent check;
 * CheckForUpdate can also be called directly as an interactive check. The check runs on a worker
 * with user input held back. Its status picks a box, a log line or the update wizard. When an
 * installed update is to be restarted, the program is started anew and all windows are closed.
 */
#include "browser/ui/commands/UpdateCommands.h"

#include "browser/model/base/Texts.h"
#include "browser/model/session/LogBook.h"

#include "browser/ui/commands/UpdateWizard.h"
#include "browser/ui/commands/WorkerWait.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

namespace vesp::browser {

TUpdateCommands::TUpdateCommands(IPrompter& prompter, TBrowserSession& session, QObject* parent)
    : QObject(parent), prompter_(prompter), session_(session) {
  // Owned by this object and not started here; only StartTimer starts it, and not in portable
  // mode.
  tmrCheckNewVersion = new QTimer(this);
  tmrCheckNewVersion->setInterval(1000);
  connect(tmrCheckNewVersion, &QTimer::timeout, this, &TUpdateCommands::tmrCheckNewVersionTimer);
}

void TUpdateCommands::StartTimer() {
  if (!portable) tmrCheckNewVersion->start();
}

void TUpdateCommands::tmrCheckNewVersionTimer() {
  // A tick that arrives while an earlier tick still runs returns at once, since the check inside a
  // tick waits and shows boxes.
  if (inTimerTick) return;
  inTimerTick = true;
  // With a 1000 ms interval, ten counted ticks take at least ten seconds. Busy or uploading ticks
  // are not counted, but they do not reset the count. The timer is then stopped, and only
  // StartTimer starts it again.
  if (idleTicks == 10) {
    tmrCheckNewVersion->stop();
    idleTicks = 0;
    CheckForUpdate(false);
  } else if (!session_.State().busy && !session_.State().uploading) {
    ++idleTicks;
  }
  inTimerTick = false;
}

void TUpdateCommands::OnWorker(const std::function<void()>& work) {
  // The work ends by its own time-outs; user input waits meanwhile, as the window is busy.
  WaitForWorker(work, QEventLoop::ExcludeUserInputEvents);
}

void TUpdateCommands::Box(MessageKind kind, const QString& caption, const QString& text) {
  MessageRequest m;
  m.kind = kind;
  m.caption = caption;
  m.text = text;
  m.withoutOwner = true;
  prompter_.ShowMessage(m);
}

void TUpdateCommands::CheckForUpdate(bool interactive) {
  // Returns without any box when portable, busy or uploading, even for an interactive request.
  if (portable || session_.State().busy || session_.State().uploading) return;
  bool restart = false;
  session_.SetBusy(true);
  if (changed) changed();
  UpdateCheckResult result;
  OnWorker([&] { result = CheckForNewerVersion(trust, runningVersion); });
  switch (result.status) {
    case UpdateStatus::Available: {
      MessageRequest q;
      q.kind = MessageKind::Confirmation;
      q.buttons = MessageButtons::YesNo;
      q.caption = QStringLiteral("Neue Version verfügbar");
      q.text = QStringLiteral(
          "Neue Version gefunden!\r\nMöchten Sie die neue Version laden und installieren?");
      q.withoutOwner = true;
      // Any answer but Yes ends without the wizard.
      if (prompter_.ShowMessage(q) != MessageAnswer::Yes) break;
      TWebUpdateWizard wizard(trust, runningVersion, programDir);
      // When runWizard is set, it takes the place of the wizard's modal exec.
      if (runWizard) {
        runWizard(wizard);
      } else {
        wizard.exec();
      }
      if (wizard.Result() == TWebUpdateWizard::Outcome::Failed ||
          wizard.Result() == TWebUpdateWizard::Outcome::CheckFailed) {
        if (log) {
          log(QStringLiteral("Update"), HtmlEscape(QString::fromStdString(wizard.Why())), kLogRed);
        }
      }
      // A restart needs both an installed update and the user's choice. It happens only after busy
      // has been cleared below.
      restart = wizard.Result() == TWebUpdateWizard::Outcome::Installed && wizard.RestartChosen();
      break;
    }
    case UpdateStatus::NoUpdate:
      if (interactive) {
        Box(MessageKind::Information, QStringLiteral("Updateprüfung"),
            QStringLiteral("Ihre Version ist auf dem neusten Stand"));
      }
      break;
    case UpdateStatus::NetworkError:
      // The silent check says nothing when the server cannot be reached.
      if (interactive) {
        Box(MessageKind::Error, QStringLiteral("Updateprüfung"),
            QStringLiteral("Die Verbindung zum Server konnte nicht hergestellt werden"));
      }
      break;
    // The detail is logged in every case; only the interactive check also shows a box.
    case UpdateStatus::Invalid:
      if (log) {
        log(QStringLiteral("Update"),
            QStringLiteral("Die Updatedatei des Servers ist nicht gültig: ") +
                HtmlEscape(QString::fromStdString(result.detail)),
            kLogRed);
      }
      if (interactive) {
        Box(MessageKind::Error, QStringLiteral("Updateprüfung"),
            QStringLiteral("Kein Update vorhanden auf Server ..."));
      }
      break;
  }
  session_.SetBusy(false);
  if (changed) changed();
  if (restart) {
    if (restartProgram) {
      restartProgram();
    } else {
      RestartInstalledProgram();
    }
  }
}

void TUpdateCommands::RestartInstalledProgram() {
  // The installed program starts first; this one then closes its windows as the user would,
  // so that an open drive is closed and its exported copies are handled as at every close.
  if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), {})) {
    if (log) {
      log(QStringLiteral("Update"), QStringLiteral("Neustart nicht möglich"), kLogRed);
    }
    return;
  }
  // Deferred through the event loop, so this check returns before the windows close.
  QTimer::singleShot(0, qApp, [] { QApplication::closeAllWindows(); });
}

}  // namespace vesp::browser
