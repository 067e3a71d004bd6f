// TWLZuvo: the Vesp drive browser.
#include "browser/ui/dialogs/QtGerman.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/InputEntropyFilter.h"
#include "browser/ui/mainwindow/MainWindow.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
  auto german = std::make_unique<vesp::browser::GermanLocaleStart>();
  QApplication app(argc, argv);
  german.reset();
  QApplication::setApplicationName(QStringLiteral("Tarnwillow Vesp Zuvo"));
  vesp::browser::InstallQtGermanTranslations(app);
  vesp::browser::InputEntropyFilter entropyFilter;
  app.installEventFilter(&entropyFilter);
  vesp::browser::QtPrompter prompter;
  vesp::browser::TfmVBMain window(prompter);
  prompter.SetOwner(&window);
  if (window.StartupFailed()) return 1;
  window.show();
  return QApplication::exec();
}
