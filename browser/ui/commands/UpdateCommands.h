// The window's update check: the delayed silent check after start and the check on
// demand, then the update wizard. The network work runs on worker threads with time-outs.
#pragma once

#include "browser/model/network/UpdateCheck.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/Prompter.h"

#include <QObject>

#include <functional>

class QTimer;

namespace vesp::browser {

class TWebUpdateWizard;

class TUpdateCommands : public QObject {
  Q_OBJECT
 public:
  TUpdateCommands(IPrompter& prompter, TBrowserSession& session, QObject* parent = nullptr);

  void tmrCheckNewVersionTimer();
  void acCheckForUpdateExecute() {
    if (!portable) CheckForUpdate(true);
  }
  void CheckForUpdate(bool interactive);
  // Starts the delayed silent check (the caller knows the setting and the mode).
  void StartTimer();

  bool portable = false;
  std::string runningVersion;
  std::string programDir;
  UpdateTrust trust;
  QTimer* tmrCheckNewVersion = nullptr;
  int idleTicks = 0;
  std::function<void(const QString& title, const QString& text, uint32_t colour)> log;
  std::function<void()> changed;
  // Tests step through the wizard and stand in for the restart.
  std::function<void(TWebUpdateWizard&)> runWizard;
  std::function<void()> restartProgram;

 private:
  void RestartInstalledProgram();
  // Runs work on a worker thread; the window keeps drawing until it is done.
  void OnWorker(const std::function<void()>& work);
  void Box(MessageKind kind, const QString& caption, const QString& text);

  IPrompter& prompter_;
  TBrowserSession& session_;
  bool inTimerTick = false;
};

}  // namespace vesp::browser
