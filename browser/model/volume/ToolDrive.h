// "Tool Laufwerk laden": opens the maker's read-only tool drive from the web.
#pragma once

#include "browser/model/desktop/Settings.h"
#include "browser/model/session/BrowserSession.h"

#include <functional>

namespace vesp::browser {

struct ToolDriveSettings {
  QString address = QStringLiteral("https://download.tarnwillow.de/zuvodrives/tools.twl");
  QString password = QStringLiteral("372");
};

// Attributes "ToolDriveAddress" and "ToolDrivePassword"; each falls back to its default.
ToolDriveSettings ReadToolDriveSettings(const SettingsDocument& doc);
void WriteToolDriveSettings(const ToolDriveSettings& settings, SettingsDocument& doc);

class TToolDriveLoader {
 public:
  TToolDriveLoader(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter);

  ToolDriveSettings settings;
  // Closes the open container as the close command does.
  std::function<void()> closeContainer;
  // Runs `then` once the wipe the close started has ended (true), or has not ended in
  // time (false); it returns at once, so the window's events go on meanwhile.
  std::function<void(std::function<void(bool)> then)> waitForWipe =
      [](std::function<void(bool)> then) { then(true); };
  // After a successful open: show the start page and fill the tree.
  std::function<void()> opened = [] {};

  void acLoadToolsExecute();

 private:
  void OpenToolDrive();

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
};

}  // namespace vesp::browser
