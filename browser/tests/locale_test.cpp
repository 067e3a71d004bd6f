// Qt's own texts, sizes and dates in German whatever locale the environment names, while
// the environment itself (which programs started from the browser inherit) stays the
// user's.
#include "browser/ui/dialogs/QtGerman.h"

#include <QApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>

using namespace vesp::browser;

class LocaleTest : public QObject {
  Q_OBJECT
 private slots:
  void environmentStaysTheUsers() {
    QCOMPARE(qEnvironmentVariable("LC_ALL"), QString("en_US.UTF-8"));
  }

  void qtFormatsInGerman() {
    QCOMPARE(QLocale::system().language(), QLocale::German);
    QCOMPARE(QLocale().language(), QLocale::German);
    QCOMPARE(QLocale().toString(QDate(2024, 3, 5), "d. MMMM yyyy"), QString("5. März 2024"));
    QCOMPARE(QLocale().formattedDataSize(2048), QString("2,00 KiB"));
  }

  void fileDialogColumnsInGerman() {
    // The model behind Qt's file dialog formats with the system locale.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("brief.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1536, 'b'));
    file.close();
    QFileSystemModel model;
    const QModelIndex root = model.setRootPath(dir.path());
    QElapsedTimer waited;
    waited.start();
    while (model.rowCount(root) < 1 && waited.elapsed() < 60000) QTest::qWait(20);
    QCOMPARE(model.rowCount(root), 1);
    const QModelIndex row = model.index(0, 0, root);
    QCOMPARE(model.data(row.siblingAtColumn(1)).toString(), QString("1,50 KiB"));
    const QString modified = model.data(row.siblingAtColumn(3)).toString();
    // German short dates: day.month.year, never "16 Dec 2026".
    QVERIFY2(QRegularExpression(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d$)").match(modified).hasMatch(),
             qPrintable(modified));
  }

  // Qt's file dialog of the program shows sizes as the program does ("2 KB"), not "KiB".
  void fileDialogSizesInTheProgramsUnits() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("brief.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1536, 'b'));
    file.close();
    QVERIFY(QDir().mkpath(dir.filePath("Ordner")));
    QFileDialog dialog(nullptr, QStringLiteral("Datei"));
    UseProgramSizes(dialog);
    dialog.setDirectory(dir.path());
    QAbstractProxyModel* proxy = dialog.proxyModel();
    QVERIFY(proxy);
    auto* files = qobject_cast<QFileSystemModel*>(proxy->sourceModel());
    QVERIFY(files);
    const QModelIndex root = proxy->mapFromSource(files->index(dir.path()));
    QElapsedTimer waited;
    waited.start();
    while (proxy->rowCount(root) < 2 && waited.elapsed() < 10000) QTest::qWait(20);
    QCOMPARE(proxy->rowCount(root), 2);
    QStringList sizes;
    for (int r = 0; r < proxy->rowCount(root); ++r) {
      const QModelIndex name = proxy->index(r, 0, root);
      sizes << name.data().toString() + "=" + name.siblingAtColumn(1).data().toString();
    }
    sizes.sort();
    QCOMPARE(sizes.first(),
             QString("Ordner=") +
                 files->index(dir.filePath("Ordner")).siblingAtColumn(1).data().toString());
    QCOMPARE(sizes.last(), QString("brief.txt=2 KB"));
  }
};

int main(int argc, char** argv) {
  // An English environment: the program must not follow it.
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  ::unsetenv("LANG");
  auto german = std::make_unique<GermanLocaleStart>();
  QApplication app(argc, argv);
  german.reset();
  LocaleTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "locale_test.moc"
