/*
 * Makes Qt's own texts and formats German. It installs the qtbase translator and offers a proxy
 * model that shows file sizes in the program's units in Qt's file dialog. GermanLocaleStart sets
 * LC_ALL to German for as long as it lives. On destruction it reads the system locale, makes
 * German the default QLocale, then restores or removes LC_ALL and reloads the C library locale.
 */
#include "browser/ui/QtGerman.h"

#include "browser/model/session/Utilities.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <cstdlib>

namespace vesp::browser {
namespace {

QLocale German() { return QLocale(QLocale::German, QLocale::Germany); }

// Shows a file's size in the units the program uses; everything else as Qt has it.
class ProgramSizes : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    // Only the display text of column 1 (size) for files is replaced; folders and every other cell
    // keep Qt's text.
    if (role == Qt::DisplayRole && index.column() == 1) {
      const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
      const QModelIndex source = mapToSource(index);
      if (files && source.isValid() && !files->isDir(source))
        return ListSizeText(static_cast<uint64_t>(files->size(source)));
    }
    return QIdentityProxyModel::data(index, role);
  }
};

}  // namespace

void UseProgramSizes(QFileDialog& dialog) {
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);  // a proxy needs Qt's own dialog
  dialog.setProxyModel(new ProgramSizes(&dialog));
}

bool InstallQtGermanTranslations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Qt tries file names such as qtbase_de_DE and qtbase_de in Qt's translations folder.
  if (!translator->load(German(), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

GermanLocaleStart::GermanLocaleStart() {
  // An earlier LC_ALL is kept only when it was set, so the destructor can either restore it or
  // unset it.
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
  // The empty name makes the C library take its locale from the restored environment.
  std::setlocale(LC_ALL, "");
}

}  // namespace vesp::browser
