// Qt's own dialogs (file dialog, message-box buttons, context menus) in German, beside the
// program's German texts: the translations Qt ships for its base module.
#pragma once

class QCoreApplication;

namespace vesp::browser {

// Installs Qt's German translations into the application; false when none are installed
// (the dialogs then stay in English).
bool InstallQtGermanTranslations(QCoreApplication& app);

}  // namespace vesp::browser
