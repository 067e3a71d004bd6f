// Qt's own dialogs (file dialog, message-box buttons, context menus) in German, beside the
// program's German texts: the translations Qt ships for its base module, and German
// numbers, sizes and dates whatever the environment's locale.
#pragma once

#include <optional>
#include <string>

class QCoreApplication;
class QFileDialog;

namespace vesp::browser {

// Installs Qt's German translations into the application; false when none are installed
// (the dialogs then stay in English).
bool InstallQtGermanTranslations(QCoreApplication& app);

// The file dialog's size column in the program's own units ("2 KB", as the file list
// shows sizes) rather than Qt's "2,00 KiB". Before the dialog is shown.
void UseProgramSizes(QFileDialog& dialog);

// Made before the QApplication and ended right after it: Qt reads the system locale (the
// one its file dialogs format sizes and dates with) from the environment once, so German
// is put there for that moment only. The end makes German the default locale as well and
// gives the environment and the C library's locale back, so that programs started later
// (the desktop's opener) and the C library run in the user's own locale.
class GermanLocaleStart {
 public:
  GermanLocaleStart();
  ~GermanLocaleStart();
  GermanLocaleStart(const GermanLocaleStart&) = delete;
  GermanLocaleStart& operator=(const GermanLocaleStart&) = delete;

 private:
  std::optional<std::string> savedLcAll_;
};

}  // namespace vesp::browser
