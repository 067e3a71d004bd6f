#include "browser/ui/QtGerman.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <cstdlib>

namespace vesp::browser {
namespace {

QLocale German() { return QLocale(QLocale::German, QLocale::Germany); }

}  // namespace

bool InstallQtGermanTranslations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(German(), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

GermanLocaleStart::GermanLocaleStart() {
  if (const char* value = std::getenv("LC_ALL")) savedLcAll_ = value;
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
}

GermanLocaleStart::~GermanLocaleStart() {
  (void)QLocale::system().name();  // read now, while the environment says German
  QLocale::setDefault(German());
  if (savedLcAll_) {
    ::setenv("LC_ALL", savedLcAll_->c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  std::setlocale(LC_ALL, "");
}

}  // namespace vesp::browser
