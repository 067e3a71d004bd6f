/*
 * Checks the engine binders against stub libraries under VESP_STUB_DIR and the built ones under
 * VESP_BINARY_DIR. It covers the raw lookup order and its texts, complete binding and its undoing,
 * the error named for each missing export, and the silent failure of a library that cannot load.
 * Each stub variant sits in a folder of its own, and the built libraries' exports are read with
 * nm.
 */
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/engines/TWLInterfaceDyn.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <set>

using namespace vesp::browser;

namespace {

// The folder names one stub variant, such as complete or raw_no_TWLMoveA; the library file name is
// the same in each.
std::string StubPath(const QString& folder, const QString& file) {
  return (qEnvironmentVariable("VESP_STUB_DIR") + "/" + folder + "/" + file).toStdString();
}

// Export names and the texts raised when each is missing, in lookup order.
const std::pair<const char*, const char*> kRawExports[] = {
    {"VespOpenA", "VespOpenA"},
    {"VespOpenUrlA", "VespOpenUrlA"},
    {"TWLGetVolumeLabelA", "TWLGetVolumeLabelA"},
    {"TWLFindFirstA", "TWLFindFirst"},
    {"TWLFindClose", "TWLFindClose"},
    {"TWLFindNext", "TWLFindNext"},
    {"VespClose", "VespClose"},
    {"TWLFileOpenA", "TWLFileOpenA"},
    {"TWLFileRead", "TWLFileRead"},
    {"TWLFileWrite", "TWLFileWrite"},
    {"TWLFileSeek", "TWLFileSeek"},
    {"TWLFileClose", "TWLFileClose"},
    {"TWLGetVolumeFreeSpace", "TWLGetVolumeFreeSpace"},
    {"TWLFindFirstExA", "TWLFindFirstEx"},
    {"TWLFileGetSizeA", "TWLFileGetSize"},
    {"TWLMakeDirectoryA", "TWLMakeDirectory"},
    {"TWLFileDeleteA", "TWLFileDelete"},
    {"TWLFileGetAttrA", "TWLFileGetAttr"},
    {"TWLMoveA", "TWLMove"},
    {"TWLGetLastError", "TWLGetLastError"},
    {"TWLRemoveDirectoryA", "TWLRemoveDirectoryA"},
    {"TWLFileGetDateTimeA", "TWLFileGetDateTimeA"},
    {"TWLFileSetDateTimeA", "TWLFileSetDateTimeA"},
    {"TWLFileSetAttrA", "TWLFileSetAttrA"},
    {"TWLRenameA", "TWLRenameA"},
};

// Lists the defined dynamic symbols by the last column of each nm line, e.g. "0000000000001139 T
// VespOpenA" gives VespOpenA; lines of fewer than three fields are dropped, and a run past 30
// seconds gives an empty set.
std::set<std::string> DefinedDynamicSymbols(const QString& library) {
  QProcess nm;
  nm.start("nm", {"-D", "--defined-only", library});
  if (!nm.waitForFinished(30000)) return {};
  std::set<std::string> names;
  for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
    const QList<QByteArray> parts = line.simplified().split(' ');
    if (parts.size() >= 3) names.insert(parts.last().toStdString());
  }
  return names;
}

}  // namespace

class BinderTest : public QObject {
  Q_OBJECT
 private slots:
  void rawLookupOrderIsTheFixedOne() {
    const auto& order = TTWLFlatEngine::LookupOrder();
    // Every raw entry is compared with kRawExports by position, so a reordered binding list or a
    // changed text fails here; the 46 entries of TTWLEngine are only counted.
    QCOMPARE(order.size(), size_t(25));
    for (size_t i = 0; i < order.size(); ++i) {
      QCOMPARE(QString(order[i].name), QString(kRawExports[i].first));
      QCOMPARE(QString(order[i].errorText), QString(kRawExports[i].second));
    }
    QCOMPARE(TTWLEngine::LookupOrder().size(), size_t(46));
  }

  void completeStubsBindEverything() {
    TTWLFlatEngine raw(StubPath("complete", "TWLRawEngine.so"));
    QVERIFY2(raw.IsLoaded(), raw.LoadError().c_str());
    QVERIFY(raw.BindError().empty());
    QVERIFY(raw.VespOpenA && raw.TWLRenameA && raw.TWLGetVolumeFreeSpace && raw.TWLFindFirstExA);
    TTWLEngine util(StubPath("complete", "util.so"));
    QVERIFY2(util.IsLoaded(), util.LoadError().c_str());
    QVERIFY(util.CreateNewVolumeQuickDetached && util.GetNumProcessors && util.DriverDetach);
    // Unload must both report the library unloaded and clear the bound fields.
    raw.Unload();
    QVERIFY(!raw.IsLoaded());
    QVERIFY(!raw.VespOpenA);
  }

  void eachMissingRawExportIsNamed() {
    for (const auto& [name, text] : kRawExports) {
      // Each raw_no_ stub lacks one export; the bind error must be its text, which for
      // TWLFindFirstA is TWLFindFirst rather than the field name.
      TTWLFlatEngine raw(StubPath(QString("raw_no_%1").arg(name), "TWLRawEngine.so"));
      QVERIFY2(!raw.IsLoaded(), name);
      QCOMPARE(QString::fromStdString(raw.BindError()), QString(text));
      QVERIFY(!raw.VespOpenA);  // unloaded: nothing stays bound
    }
  }

  void eachMissingEngineExportIsNamed() {
    for (const auto& entry : TTWLEngine::LookupOrder()) {
      TTWLEngine util(StubPath(QString("util_no_%1").arg(entry.name), "util.so"));
      QVERIFY2(!util.IsLoaded(), entry.name);
      // For TTWLEngine the expected text is the entry's own name.
      QCOMPARE(QString::fromStdString(util.BindError()), QString(entry.name));
    }
  }

  void libraryThatDoesNotLoadRaisesNothing() {
    // A load failure leaves BindError empty, which tells it apart from a library that loaded
    // without every export.
    TTWLFlatEngine missing("/nonexistent/TWLRawEngine.so");
    QVERIFY(!missing.IsLoaded());
    QVERIFY(missing.BindError().empty());
    TTWLEngine relative("util.so");  // only full paths are loaded
    QVERIFY(!relative.IsLoaded());
    QVERIFY(relative.BindError().empty());
  }

  void realLibrariesExportEveryBoundName() {
    const QString bin = qEnvironmentVariable("VESP_BINARY_DIR") + "/bin/";
    int checked = 0;
    const std::pair<QString, std::vector<const char*>> libraries[] = {
        {bin + "TWLRawEngine.so",
         [] {
           std::vector<const char*> v;
           for (const auto& e : TTWLFlatEngine::LookupOrder()) v.push_back(e.name);
           return v;
         }()},
        {bin + "util.so",
         [] {
           std::vector<const char*> v;
           for (const auto& e : TTWLEngine::LookupOrder()) v.push_back(e.name);
           return v;
         }()},
    };
    for (const auto& [path, names] : libraries) {
      // An unbuilt library is passed over; the test is skipped only when neither library exists.
      if (!QFileInfo::exists(path)) continue;
      const std::set<std::string> defined = DefinedDynamicSymbols(path);
      QVERIFY2(!defined.empty(), qPrintable(path));
      for (const char* name : names) {
        // count is 1 only when the name is among nm's defined dynamic symbols.
        QVERIFY2(defined.count(name) == 1, qPrintable(path + ": " + name));
      }
      ++checked;
    }
    if (checked == 0) QSKIP("no engine library built yet in build/bin");
  }
};

QTEST_GUILESS_MAIN(BinderTest)
#include "binder_test.moc"
