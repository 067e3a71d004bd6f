// The import job and the file watcher against real containers: builder containers over
// mtools images, opened with the real engine; what lands in the container is judged by
// fsck.fat and mtools on the decrypted image.
#include "browser/testing/ScriptedPrompter.h"
#include "browser/testing/TransferTools.h"

#include "browser/model/engines/EngineTexts.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileWatcher.h"
#include "browser/model/transfers/ImportJob.h"
#include "browser/model/transfers/WipeJob.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace vesp::browser;
using namespace vesp::browser::testing;

namespace {

// The record is packed: its fields are compared by value.
bool SameDate(const TWLDateTime& a, const TWLDateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.hundredths == b.hundredths;
}

void SetMtime(const QString& path, time_t when) {
  struct utimbuf t {
    when, when
  };
  QCOMPARE(::utime(QFile::encodeName(path).constData(), &t), 0);
}

}  // namespace

class ImportJobTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const QString& need : {Bin() + "TWLRawEngine.so", Bin() + "twl_make_container"}) {
      if (!QFileInfo::exists(need)) QSKIP(qPrintable("needs " + need));
    }
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "fsck.fat"}) {
      if (Tool(tool) == tool) QSKIP(qPrintable(QString("needs ") + tool));
    }
    QVERIFY(work_.isValid());
    image_ = work_.filePath("plain.img");
    QVERIFY(Run("mkfs.fat", {"-C", "-n", "VESPTEST", image_, "16384"}));
    QVERIFY(WriteAllTo(work_.filePath("alt.txt"), Pattern(3000, 1)));
    QVERIFY(WriteAllTo(work_.filePath("vorhanden.bin"), Pattern(5000, 2)));
    QVERIFY(Run("mmd", {"-i", image_, "::Ziel"}));
    QVERIFY(Run("mcopy", {"-i", image_, work_.filePath("alt.txt"), "::alt.txt"}));
    QVERIFY(Run("mcopy", {"-i", image_, work_.filePath("vorhanden.bin"), "::Ziel/vorhanden.bin"}));
    engine_ = std::make_unique<TTWLFlatEngine>(
        QFile::encodeName(Bin() + "TWLRawEngine.so").toStdString());
    QVERIFY(engine_->IsLoaded());
  }

  // Files and a folder tree into a subfolder; times carried over, a replaced entry and the
  // whole result judged by fsck.fat and mcopy.
  void importsTreeAndFilesAsMtoolsSeesThem() {
    const QString src = work_.filePath("src1");
    QDir().mkpath(src + "/b/Unter/Tiefer");
    QDir().mkpath(src + "/b/Leer");
    std::map<QString, QByteArray> expected = {
        {"b/klein.txt", Pattern(5, 3)},
        {"b/leer.dat", QByteArray()},
        {"b/Unter/gross.bin", Pattern(700001, 4)},
        {"b/Unter/Tiefer/Größe ä.txt", Pattern(4096, 5)},
    };
    for (const auto& [rel, bytes] : expected) QVERIFY(WriteAllTo(src + "/" + rel, bytes));
    QVERIFY(WriteAllTo(src + "/einzeln.bin", Pattern(1234, 6)));
    QVERIFY(WriteAllTo(src + "/alt1970.txt", "alt"));
    QVERIFY(WriteAllTo(src + "/vorhanden.bin", Pattern(9000, 7)));
    // 3 Feb 2001 04:05:06 local time.
    const QDateTime when(QDate(2001, 2, 3), QTime(4, 5, 6));
    SetMtime(src + "/einzeln.bin", time_t(when.toSecsSinceEpoch()));
    SetMtime(src + "/alt1970.txt", 0);

    Fixture f(*this, Container("import1"));
    f.session.SetBrowseLocation("Ziel", "*", false, false);
    f.job.StartWith(
        {src + "/b", src + "/einzeln.bin", src + "/alt1970.txt", src + "/vorhanden.bin"});
    QVERIFY(f.session.State().busy);
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
    QVERIFY(f.log.Html().contains("Erstelle Datei"));
    QCOMPARE(f.session.Status().progressPosition, 0);

    TWLDateTime t{};
    engine_->TWLFileGetDateTimeA(f.session.State().volume, "Ziel\\einzeln.bin", TWL_TIME_LAST_WRITE,
                                 &t);
    QCOMPARE(int(t.year), 2001);
    QCOMPARE(int(t.month), 2);
    QCOMPARE(int(t.day), 3);
    QCOMPARE(int(t.hour), 4);
    QCOMPARE(int(t.minute), 5);
    QCOMPARE(int(t.second), 6);
    engine_->TWLFileGetDateTimeA(f.session.State().volume, "Ziel\\alt1970.txt", TWL_TIME_LAST_WRITE,
                                 &t);
    QCOMPARE(int(t.year), 1980);
    f.Close();

    const auto tree = f.Judge(work_.filePath("import1-out"));
    expected["alt.txt"] = Pattern(3000, 1);
    std::map<QString, QByteArray> want;
    want["alt.txt"] = Pattern(3000, 1);
    want["Ziel"] = "<folder>";
    want["Ziel/vorhanden.bin"] = Pattern(9000, 7);
    want["Ziel/einzeln.bin"] = Pattern(1234, 6);
    want["Ziel/alt1970.txt"] = "alt";
    for (const char* folder : {"Ziel/b", "Ziel/b/Unter", "Ziel/b/Unter/Tiefer", "Ziel/b/Leer"}) {
      want[folder] = "<folder>";
    }
    for (const auto& [rel, bytes] : expected) {
      if (rel.startsWith("b/")) want["Ziel/" + rel] = bytes;
    }
    QCOMPARE(tree.size(), want.size());
    for (const auto& [rel, bytes] : want) {
      QVERIFY2(tree.count(rel), qPrintable(rel));
      QVERIFY2(tree.at(rel) == bytes, qPrintable(rel));
    }
  }

  // A replacement whose n-th sector write fails, for every n the replacement makes: the
  // entry holds the old or the new data, never less, and a failure is reported.
  void failedWriteKeepsTheOldEntry() {
    auto openRaw = OpenRaw();
    QVERIFY(openRaw);
    const QString src = work_.filePath("src2");
    QDir().mkpath(src);
    const QByteArray fresh = Pattern(100000, 9);
    QVERIFY(WriteAllTo(src + "/alt.txt", fresh));
    const QByteArray plain = ReadAll(image_);
    const QByteArray old = Pattern(3000, 1);

    auto runWith = [&](uint64_t failAt, bool once, QStringList* errors) {
      FailingWriteSource::Shared shared{plain, 0, failAt, once};
      Fixture f(*this, QString());
      TOpenedVolume failing;
      failing.handle = openRaw(new FailingWriteSource(shared));
      if (failing.handle != TWL_INVALID_VOLUME) f.session.AttachVolume(failing);
      f.job.StartWith({src + "/alt.txt"});
      if (!QTest::qWaitFor([&] { return !f.session.State().busy; }, 60000))
        return std::pair<uint64_t, QByteArray>{0, {}};
      *errors = f.job.LastErrors();
      f.session.acUnmountExecute();
      const QString out = work_.filePath("fault.img");
      WriteAllTo(out, shared.image);
      QByteArray content;
      const QString copy = work_.filePath("fault-alt.txt");
      QFile::remove(copy);
      content =
          Run("mcopy", {"-n", "-i", out, "::alt.txt", copy}) ? ReadAll(copy) : QByteArray("<gone>");
      // Where the name could not be given back, the old version must be where the job says.
      const QRegularExpression aside(
          "alte Fassung von alt.txt liegt noch unter dem Namen (\\S+) im");
      const QRegularExpressionMatch m = aside.match(errors->join("|"));
      if (content == "<gone>" && m.hasMatch()) {
        content =
            Run("mcopy", {"-n", "-i", out, "::" + m.captured(1), copy}) ? ReadAll(copy) : content;
      }
      QByteArray listing;
      Run("mdir", {"-a", "-i", out, "::"}, &listing);
      // A temporary entry is left only when nothing could be written any more.
      if (once && listing.contains("~vesp") && errors->join("").indexOf("~vesp") < 0) {
        content = "<temporary left>";
      }
      return std::pair<uint64_t, QByteArray>{shared.writes, content};
    };
    QStringList errors;
    const auto clean = runWith(0, true, &errors);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join("\n")));
    QCOMPARE(clean.second, fresh);
    QVERIFY(clean.first > 3 && clean.first < 2000);
    int failures = 0;
    // One failed write, and a source that fails every write from the n-th on.
    for (uint64_t n = 1; n <= 2 * clean.first; ++n) {
      const bool once = n <= clean.first;
      const auto run = runWith(once ? n : n - clean.first, once, &errors);
      QVERIFY2(run.second == old || run.second == fresh,
               qPrintable(QString("write %1: %2 / %3")
                              .arg(n)
                              .arg(QString::fromLatin1(run.second.left(40)), errors.join("|"))));
      if (run.second == old) {
        ++failures;
        QVERIFY2(!errors.isEmpty(), qPrintable(QString("write %1 failed silently").arg(n)));
      }
    }
    QVERIFY(failures > 0);
  }

  // Not enough room: the job ends at that file, earlier files stay, and an entry that
  // would only fit in place of the old one keeps its old data.
  void fullContainerEndsTheJob() {
    const QString small = work_.filePath("small.img");
    QVERIFY(Run("mkfs.fat", {"-C", small, "1440"}));
    QVERIFY(WriteAllTo(work_.filePath("voll.bin"), Pattern(600000, 10)));
    QVERIFY(Run("mcopy", {"-i", small, work_.filePath("voll.bin"), "::voll.bin"}));
    const QString src = work_.filePath("src3");
    QDir().mkpath(src);
    QVERIFY(WriteAllTo(src + "/a.bin", Pattern(100000, 11)));
    QVERIFY(WriteAllTo(src + "/voll.bin", Pattern(900000, 12)));
    QVERIFY(WriteAllTo(src + "/c.bin", Pattern(10, 13)));
    const QString container = work_.filePath("small.twly");
    QVERIFY(WrapImage(small, container));
    Fixture f(*this, container);
    f.job.StartWith({src + "/a.bin", src + "/voll.bin", src + "/c.bin"});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.job.LastErrors(), QStringList{NoSpaceLine(src + "/voll.bin")});
    f.Close();
    const auto tree = f.Judge(work_.filePath("small-out"));
    QCOMPARE(tree.size(), size_t(2));
    QVERIFY(tree.at("a.bin") == Pattern(100000, 11));
    QVERIFY(tree.at("voll.bin") == Pattern(600000, 10));
  }

  // Many files into a container that runs full: the job ends at the first file that no
  // longer fits, with the free-space line, never with a failed write, and every file
  // before it arrived whole.
  void containerRunningFullEndsAtTheFirstFileThatDoesNotFit() {
    const QString small = work_.filePath("full2.img");
    QVERIFY(Run("mkfs.fat", {"-C", small, "1440"}));
    const QString src = work_.filePath("src3b/VIELE");
    QDir().mkpath(src);
    for (int i = 0; i < 400; ++i)
      QVERIFY(WriteAllTo(src + QString("/D%1.BIN").arg(i, 3, 10, QChar('0')), Pattern(4000, i)));
    const QString container = work_.filePath("full2.twly");
    QVERIFY(WrapImage(small, container));
    Fixture f(*this, container);
    f.job.StartWith({src});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    const QStringList errors = f.job.LastErrors();
    QCOMPARE(errors.size(), 1);
    int first = -1;
    for (int i = 0; i < 400 && first < 0; ++i) {
      if (errors[0] == NoSpaceLine(src + QString("/D%1.BIN").arg(i, 3, 10, QChar('0')))) first = i;
    }
    QVERIFY2(first > 100, qPrintable(errors[0]));
    f.Close();
    const auto tree = f.Judge(work_.filePath("full2-out"));
    QCOMPARE(tree.size(), size_t(first + 1));
    for (int i = 0; i < first; ++i) {
      const QString name = QString("VIELE/D%1.BIN").arg(i, 3, 10, QChar('0'));
      QVERIFY2(tree.count(name) && tree.at(name) == Pattern(4000, i), qPrintable(name));
    }
  }

  // Names this system allows but the container cannot take as they are.
  void hostileNamesAreReported() {
    const QString src = work_.filePath("src4/h");
    QDir().mkpath(src);
    QVERIFY(WriteAllTo(src + "/a\\b.txt", "backslash"));
    QVERIFY(WriteAllTo(src + "/Readme.txt", "eins"));
    QVERIFY(WriteAllTo(src + "/README.TXT", "zwei"));
    QVERIFY(WriteAllTo(src + "/ok.txt", "ok"));
    QCOMPARE(::mkfifo(QFile::encodeName(src + "/pipe").constData(), 0600), 0);
    QVERIFY(QFile::link(src, src + "/schleife"));
    Fixture f(*this, Container("hostile"));
    f.job.StartWith({src});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    const QStringList errors = f.job.LastErrors();
    QCOMPARE(errors.size(), 3);
    QVERIFY(errors.contains(BackslashNameLine(src + "/a\\b.txt")));
    QVERIFY(errors.contains(CaseDuplicateLine(src + "/Readme.txt", "h\\README.TXT")));
    QVERIFY(errors.contains(LinkedFolderLine(src + "/schleife")));
    f.Close();
    const auto tree = f.Judge(work_.filePath("hostile-out"));
    QCOMPARE(tree.size(), size_t(6));  // with alt.txt, Ziel, Ziel/vorhanden.bin
    QVERIFY(tree.at("h/ok.txt") == "ok");
    QVERIFY(tree.at("h/README.TXT") == "zwei");
  }

  // The 4 GB limits, with sparse files: a scan refuses 2^32 - 1 bytes, a chosen file of
  // that size is taken (and then meets the free-space check), one byte more is refused.
  void sizeLimits() {
    const QString src = work_.filePath("src7");
    QDir().mkpath(src + "/scan");
    auto sparse = [](const QString& path, qint64 size) {
      QFile f(path);
      return f.open(QIODevice::WriteOnly) && f.resize(size);
    };
    QVERIFY(sparse(src + "/scan/max.bin", 4294967295LL));
    QVERIFY(WriteAllTo(src + "/scan/ok.txt", "ok"));
    QVERIFY(sparse(src + "/max.bin", 4294967295LL));
    QVERIFY(sparse(src + "/over.bin", 4294967296LL));
    Fixture f(*this, Container("limits"));
    f.job.StartWith({src + "/scan", src + "/over.bin", src + "/max.bin"});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(f.log.Html().contains(ScanTooLargeLine("max.bin")));
    QCOMPARE(f.job.LastErrors(),
             (QStringList{TooLargeLine(src + "/over.bin"), NoSpaceLine(src + "/max.bin")}));
    QCOMPARE(f.Entry("scan\\ok.txt"), QByteArray("ok"));
    QCOMPARE(f.Entry("scan\\max.bin"), QByteArray("<missing>"));
  }

  // A name that is only another entry's short name ("JAHRES~1.TXT" for
  // "Jahresbericht.txt", "JAHRES~1" for the folder "Jahresordner") gets a new entry of its
  // own, file or folder: the other entry keeps its long name, data, times and attributes
  // and takes a fresh short name. Within one scanned folder both are kept as well.
  void shortNameCollisionsReplaceNothing() {
    const QString src = work_.filePath("src8");
    struct Case {
      const char* name;
      QString first, second;               // imported one after the other
      std::map<QString, QByteArray> want;  // besides what the image held
      QString other;                       // the entry that held the short name
    };
    const std::vector<Case> cases = {
        {"file over a file's short name",
         "s1/Jahresbericht.txt",
         "s2/JAHRES~1.TXT",
         {{"Jahresbericht.txt", "lang"}, {"JAHRES~1.TXT", "kurz"}},
         "Jahresbericht.txt"},
        {"folder over a folder's short name",
         "s1/Jahresordner",
         "s2/JAHRES~1",
         {{"Jahresordner", "<folder>"},
          {"Jahresordner/a.txt", "a"},
          {"JAHRES~1", "<folder>"},
          {"JAHRES~1/b.txt", "b"}},
         "Jahresordner"},
        {"file over a folder's short name",
         "s1/Jahresordner",
         "s3/JAHRES~1",
         {{"Jahresordner", "<folder>"}, {"Jahresordner/a.txt", "a"}, {"JAHRES~1", "datei"}},
         "Jahresordner"},
        {"folder over a file's short name",
         "s1/Jahresbericht.txt",
         "s3/JAHRES~1.TXT",
         {{"Jahresbericht.txt", "lang"}, {"JAHRES~1.TXT", "<folder>"}, {"JAHRES~1.TXT/c.txt", "c"}},
         "Jahresbericht.txt"},
    };
    for (const char* folder : {"s1/Jahresordner", "s2/JAHRES~1", "s3/JAHRES~1.TXT", "beide"})
      QDir().mkpath(src + "/" + folder);
    QVERIFY(WriteAllTo(src + "/s1/Jahresbericht.txt", "lang"));
    QVERIFY(WriteAllTo(src + "/s1/Jahresordner/a.txt", "a"));
    QVERIFY(WriteAllTo(src + "/s2/JAHRES~1.TXT", "kurz"));
    QVERIFY(WriteAllTo(src + "/s2/JAHRES~1/b.txt", "b"));
    QVERIFY(WriteAllTo(src + "/s3/JAHRES~1", "datei"));
    QVERIFY(WriteAllTo(src + "/s3/JAHRES~1.TXT/c.txt", "c"));
    QVERIFY(WriteAllTo(src + "/beide/aaaaaaaaaa.txt", "zehn"));
    QVERIFY(WriteAllTo(src + "/beide/aaaaaa~1.txt", "tilde"));
    SetMtime(src + "/s1/Jahresbericht.txt", 1000000000);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const QString name = QString("shortnames%1").arg(i);
      Fixture f(*this, Container(name));
      const TWLVolumeHandle volume = f.session.State().volume;
      f.job.StartWith({src + "/" + c.first});
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
      QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
      const QByteArray other = c.other.toUtf8();
      const uint8_t attributes = engine_->TWLFileGetAttrA(volume, other.constData()) | 0x01;
      engine_->TWLFileSetAttrA(volume, other.constData(), attributes);  // read-only
      TWLDateTime before{};
      engine_->TWLFileGetDateTimeA(volume, other.constData(), TWL_TIME_LAST_WRITE, &before);
      f.job.StartWith({src + "/" + c.second});
      QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
      QVERIFY2(f.job.LastErrors().isEmpty(),
               qPrintable(QString(c.name) + ": " + f.job.LastErrors().join("\n")));
      QCOMPARE(engine_->TWLFileGetAttrA(volume, other.constData()), attributes);
      TWLDateTime after{};
      engine_->TWLFileGetDateTimeA(volume, other.constData(), TWL_TIME_LAST_WRITE, &after);
      QVERIFY2(SameDate(before, after), c.name);
      if (i == 0) {
        f.job.StartWith({src + "/beide"});
        QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
        QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
      }
      f.Close();
      std::map<QString, QByteArray> want = c.want;
      want["alt.txt"] = Pattern(3000, 1);
      want["Ziel"] = "<folder>";
      want["Ziel/vorhanden.bin"] = Pattern(5000, 2);
      if (i == 0) {
        want["beide"] = "<folder>";
        want["beide/aaaaaaaaaa.txt"] = "zehn";
        want["beide/aaaaaa~1.txt"] = "tilde";
      }
      const auto tree = f.Judge(work_.filePath(name + "-out"));
      QStringList got;
      for (const auto& [path, bytes] : tree) got << path + "=" + bytes.left(8);
      QVERIFY2(tree == want, qPrintable(QString(c.name) + ": " + got.join(", ")));
    }
  }

  // When the entry that stepped aside cannot take its name back, it stays under the
  // temporary name with its data, and the log says where.
  void entryThatCannotGoBackStaysUnderTemporaryName() {
    const QString src = work_.filePath("src8b");
    QDir().mkpath(src + "/s1");
    QDir().mkpath(src + "/s2");
    QVERIFY(WriteAllTo(src + "/s1/Jahresbericht.txt", "lang"));
    QVERIFY(WriteAllTo(src + "/s2/JAHRES~1.TXT", "kurz"));
    Fixture f(*this, Container("putback"));
    f.job.StartWith({src + "/s1/Jahresbericht.txt"});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
    // A rename from a temporary name to any other name fails.
    static PFN_TWLRenameA real = nullptr;
    real = engine_->TWLRenameA;
    engine_->TWLRenameA = [](TWLVolumeHandle v, const char* path, const char* name) -> uint8_t {
      if (std::strstr(path, "~vesp") && !std::strstr(name, "~vesp")) return 0;
      return real(v, path, name);
    };
    f.job.StartWith({src + "/s2/JAHRES~1.TXT"});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    engine_->TWLRenameA = real;
    const QStringList errors = f.job.LastErrors();
    QCOMPARE(errors.size(), 2);
    QVERIFY2(errors[0].startsWith("Fehler bei Jahresbericht.txt !"), qPrintable(errors[0]));
    const QString kept = SteppedAsideKeptLine("Jahresbericht.txt", "~vesp");
    QVERIFY2(errors[1].startsWith(kept.left(kept.indexOf("~vesp") + 5)), qPrintable(errors[1]));
    f.Close();
    const auto tree = f.Judge(work_.filePath("putback-out"));
    QCOMPARE(tree.count("Jahresbericht.txt"), size_t(0));
    QVERIFY(tree.count("JAHRES~1.TXT") && tree.at("JAHRES~1.TXT") == "kurz");
    int temporaries = 0;
    for (const auto& [path, bytes] : tree) {
      if (path.startsWith("~vesp")) {
        ++temporaries;
        QCOMPARE(bytes, QByteArray("lang"));
        QVERIFY(errors[1].contains(path));
      }
    }
    QCOMPARE(temporaries, 1);
  }

  // A folder the container cannot make is reported with the engine's reason, and what
  // was to go into it with the missing folder as the reason.
  void folderThatCannotBeMadeIsReported() {
    const QString src = work_.filePath("src9/alt.txt");
    QDir().mkpath(src + "/unten");
    QVERIFY(WriteAllTo(src + "/x.txt", "x"));
    QVERIFY(WriteAllTo(src + "/unten/y.txt", "y"));
    Fixture f(*this, Container("nofolder"));
    f.job.StartWith({src});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(
        f.job.LastErrors(),
        (QStringList{FolderNotCreatedLine("alt.txt", RawEngineErrorText(TWL_ERROR_NAME_EXISTS)),
                     ParentNotCreatedLine("alt.txt\\x.txt"), ParentNotCreatedLine("alt.txt\\unten"),
                     ParentNotCreatedLine("alt.txt\\unten\\y.txt")}));
    f.Close();
    const auto tree = f.Judge(work_.filePath("nofolder-out"));
    QVERIFY(tree.at("alt.txt") == Pattern(3000, 1));
    QCOMPARE(tree.size(), size_t(3));
  }

  // A source cut short while it is read leaves no entry, and says so.
  void shrinkingSourceLeavesNoEntry() {
    const QString src = work_.filePath("src10");
    QDir().mkpath(src);
    const QString file = src + "/schrumpft.bin";
    QVERIFY(WriteAllTo(file, Pattern(3 * 1024 * 1024, 15)));
    QVERIFY(WriteAllTo(src + "/alt.txt", Pattern(3 * 1024 * 1024, 16)));
    Fixture f(*this, Container("shrink"));
    bool cut = false;
    QString cutting = file;
    f.session.viewChanged = [&] {
      if (!cut && f.session.State().busy && f.session.Status().action.contains("Kopiere</b>")) {
        cut = ::truncate(QFile::encodeName(cutting).constData(), 1024 * 1024) == 0;
      }
    };
    f.job.StartWith({file});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(cut);
    QCOMPARE(f.job.LastErrors(), QStringList{SourceChangedLine(file)});
    // A replacement keeps the old entry.
    cut = false;
    cutting = src + "/alt.txt";
    f.job.StartWith({cutting});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(cut);
    QCOMPARE(f.job.LastErrors(), QStringList{SourceChangedLine(cutting)});
    f.session.viewChanged = [] {};
    f.Close();
    const auto tree = f.Judge(work_.filePath("shrink-out"));
    QVERIFY(!tree.count("schrumpft.bin"));
    QVERIFY(tree.at("alt.txt") == Pattern(3000, 1));
    QCOMPARE(tree.size(), size_t(3));
  }

  // A link in a scanned folder is reported and skipped, whatever it leads to.
  void linkToAFileOutsideIsNotFollowed() {
    const QString src = work_.filePath("src11/baum");
    QDir().mkpath(src);
    QVERIFY(WriteAllTo(work_.filePath("src11/geheim.txt"), "geheim"));
    QVERIFY(WriteAllTo(src + "/ok.txt", "ok"));
    QVERIFY(QFile::link(work_.filePath("src11/geheim.txt"), src + "/verweis.txt"));
    Fixture f(*this, Container("filelink"));
    f.job.StartWith({src});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.job.LastErrors(), QStringList{LinkedFileLine(src + "/verweis.txt")});
    f.Close();
    const auto tree = f.Judge(work_.filePath("filelink-out"));
    QVERIFY(tree.at("baum/ok.txt") == "ok");
    QVERIFY(!tree.count("baum/verweis.txt"));
  }

  void refusedWithoutAWritableContainer() {
    Fixture none(*this, QString());
    none.job.StartWith({work_.filePath("alt.txt")});
    QVERIFY(!none.session.State().busy);
    QVERIFY(none.log.Html().contains("Fehler: Kein Laufwerk geöffnet"));

    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TBrowserSession session(*engine_, prompter, log);
    TImportJob job(session, *engine_, log, registry);
    prompter.files = {Container("readonly")};
    prompter.passwords = {QString("pw")};
    session.acOpenLocalReadOnlyExecute();
    QVERIFY(session.State().volumeOpen && session.State().readOnly);
    job.StartWith({work_.filePath("alt.txt")});
    QVERIFY(!session.State().busy);
    QVERIFY(log.Html().contains("Fehler: Laufwerk schreibgeschützt"));
    session.acUnmountExecute();
  }

  // "Abbruch" during a replacement: the partial new data goes, the old entry stays.
  void cancelKeepsTheOldEntry() {
    const QString src = work_.filePath("src5");
    QDir().mkpath(src);
    QVERIFY(WriteAllTo(src + "/alt.txt", Pattern(3 * 1024 * 1024, 14)));
    Fixture f(*this, Container("cancel"));
    int steps = 0;
    f.session.viewChanged = [&] {
      if (f.session.State().busy && f.session.Status().action.contains("Kopiere</b>") &&
          ++steps == 2) {
        f.session.CancelJob();
      }
    };
    f.job.StartWith({src + "/alt.txt"});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.job.LastErrors(), QStringList{"Abbruch durch Nutzer"});
    f.session.viewChanged = [] {};
    f.Close();
    const auto tree = f.Judge(work_.filePath("cancel-out"));
    QVERIFY(tree.at("alt.txt") == Pattern(3000, 1));
    QCOMPARE(tree.size(), size_t(3));  // alt.txt, Ziel, Ziel/vorhanden.bin
  }

  void fatDatesStayInRange() {
    QCOMPARE(int(ToFatDate(QDateTime::fromSecsSinceEpoch(0)).year), 1980);
    QCOMPARE(int(ToFatDate(QDateTime(QDate(2300, 1, 1), QTime(0, 0))).year), 2107);
    QCOMPARE(int(ToFatDate(QDateTime()).year), QDate::currentDate().year());
    const LocalFileTimes missing = ReadLocalFileTimes(work_.filePath("no-such-file"));
    QVERIFY(qAbs(missing.lastWrite.secsTo(QDateTime::currentDateTime())) < 60);
  }

  // The times of a file as the import reads them into the engine's records agree with Qt's
  // conversion of the same times, inside the range and at both of its ends.
  void fatTimesAgreeWithQt() {
    const QString file = work_.filePath("zeiten.txt");
    QVERIFY(WriteAllTo(file, "z"));
    // A zone away from UTC, with summer time, so a conversion in the wrong zone shows.
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    const auto restore = qScopeGuard([&] {
      hadZone ? qputenv("TZ", zone) : qunsetenv("TZ");
      ::tzset();
    });
    const time_t now = time(nullptr);
    const std::vector<std::pair<time_t, time_t>> cases = {
        {0, 0},                     // before 1980
        {315532800, 315619199},     // around the first day FAT can store
        {981173106, 981173107},     // 2001, odd seconds
        {now, now - 86400 * 200},   // this year, the other half of the year
        {4354819199, 4354819200},   // around the last day
        {32503680000, 4102444800},  // the year 3000, 2100
    };
    for (const auto& [mtime, atime] : cases) {
      const struct timespec times[2] = {{atime, 0}, {mtime, 999999999}};
      QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
      struct statx sx {};
      QCOMPARE(::statx(AT_FDCWD, QFile::encodeName(file).constData(), 0,
                       STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx),
               0);
      const FatTimes fast = FatTimesOf(sx, ::time(nullptr));
      const LocalFileTimes qt = ReadLocalFileTimes(file);
      const QByteArray what = QByteArray::number(qint64(mtime));
      QVERIFY2(SameDate(fast.lastWrite, ToFatDate(qt.lastWrite)), what.constData());
      QVERIFY2(SameDate(fast.lastAccess, ToFatDate(qt.lastAccess)), what.constData());
      QVERIFY2(SameDate(fast.created, ToFatDate(qt.created)), what.constData());
    }
  }

  // ---- The watcher --------------------------------------------------------------------

  // An editor's save (side file, then rename over the copy) is taken back once the
  // editor no longer holds the file open.
  void watcherTakesBackAnEditorSave() {
    Fixture f(*this, Container("watch1"));
    const QString copy = f.Export("alt.txt", Pattern(3000, 1));
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    f.watcher.Tick();
    QVERIFY(!f.session.State().busy);
    const QByteArray edited = Pattern(4500, 20);
    QVERIFY(WriteAllTo(copy + ".swp", edited));
    QCOMPARE(
        ::rename(QFile::encodeName(copy + ".swp").constData(), QFile::encodeName(copy).constData()),
        0);
    SetMtime(copy, time(nullptr) + 5);
    {
      const int held = ::open(QFile::encodeName(copy).constData(), O_RDONLY);
      QVERIFY(held >= 0);
      QVERIFY(!CanOpenExclusively(copy));
      f.watcher.Tick();
      ::close(held);
    }
    QVERIFY(!f.session.State().busy);
    QVERIFY(CanOpenExclusively(copy));
    f.watcher.Tick();
    QVERIFY(f.session.State().busy);
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
    QCOMPARE(f.Entry("alt.txt"), edited);
    QVERIFY(f.prompter.messages.empty());
    // Seen once: the next tick takes nothing.
    f.watcher.Tick();
    QVERIFY(!f.session.State().busy);
    QVERIFY(!f.registry.Files()[0].KeepOnWipe);
    // A copy the user deleted leaves the list without a word.
    QVERIFY(QFile::remove(copy));
    f.watcher.Tick();
    QVERIFY(f.registry.Files().empty());
    f.Close();
    QByteArray report;
    QVERIFY2(FsckClean(f.Extracted(), &report), report.constData());
  }

  void watcherAsksPerSetting() {
    Fixture f(*this, Container("watch2"));
    const QString a = f.Export("alt.txt", Pattern(3000, 1));
    const QString b = f.Export("Ziel\\vorhanden.bin", Pattern(5000, 2));
    f.watcher.reimportSetting = [] { return TriChoice::Ask; };
    auto touch = [&](const QString& path, int seed) {
      QVERIFY(WriteAllTo(path, Pattern(777, seed)));
      SetMtime(path, time(nullptr) + seed);
    };
    touch(a, 30);
    touch(b, 31);
    // Cancel on the first question leaves the other unasked in this tick.
    f.prompter.messageAnswers = {MessageAnswer::Cancel};
    f.watcher.Tick();
    QCOMPARE(f.prompter.MessageTexts(), QStringList{ReimportQuestion("vorhanden.bin")});
    QCOMPARE(f.prompter.messages[0].buttons, MessageButtons::YesNoCancel);
    QVERIFY(!f.session.State().busy);
    // Next tick: the other is asked; Yes takes it back.
    f.prompter.messages.clear();
    f.prompter.messageAnswers = {MessageAnswer::Yes};
    f.watcher.Tick();
    QCOMPARE(f.prompter.MessageTexts(), QStringList{ReimportQuestion("alt.txt")});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.Entry("alt.txt"), Pattern(777, 30));
    QCOMPARE(f.Entry("Ziel\\vorhanden.bin"), Pattern(5000, 2));
    // "nie": the change is noted and nothing is taken back.
    touch(b, 32);
    f.prompter.messages.clear();
    f.watcher.reimportSetting = [] { return TriChoice::Never; };
    f.watcher.Tick();
    QVERIFY(!f.session.State().busy);
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    f.watcher.Tick();
    QVERIFY(!f.session.State().busy);
    QVERIFY(f.prompter.messages.empty());
    QCOMPARE(f.Entry("Ziel\\vorhanden.bin"), Pattern(5000, 2));
    f.Close();
  }

  // An entry changed inside the container since the export is not replaced unasked.
  void watcherAsksBeforeReplacingAChangedEntry() {
    Fixture f(*this, Container("watch3"));
    const QString copy = f.Export("alt.txt", Pattern(3000, 1));
    const QString other = work_.filePath("src6/alt.txt");
    QDir().mkpath(work_.filePath("src6"));
    QVERIFY(WriteAllTo(other, Pattern(2000, 40)));
    SetMtime(other, time(nullptr) - 86400);
    f.job.StartWith({other});
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QCOMPARE(f.Entry("alt.txt"), Pattern(2000, 40));
    QVERIFY(WriteAllTo(copy, Pattern(100, 41)));
    SetMtime(copy, time(nullptr) + 5);
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    f.prompter.messageAnswers = {MessageAnswer::No};
    f.watcher.Tick();
    QCOMPARE(f.prompter.MessageTexts(),
             QStringList{ChangedInContainerQuestion("alt.txt", "alt.txt")});
    QVERIFY(!f.session.State().busy);
    QCOMPARE(f.Entry("alt.txt"), Pattern(2000, 40));
    f.Close();
  }

  // The container closes while the watcher's question is open: nothing is imported into
  // whatever is open next, and the walk does not touch freed records.
  void containerClosedDuringTheQuestion() {
    Fixture f(*this, Container("watch4"));
    const QString copy = f.Export("alt.txt", Pattern(3000, 1));
    QVERIFY(WriteAllTo(copy, Pattern(50, 50)));
    SetMtime(copy, time(nullptr) + 5);
    f.watcher.reimportSetting = [] { return TriChoice::Ask; };
    f.prompter.messageAnswers = {MessageAnswer::Yes};
    f.prompter.onMessage = [&](const MessageRequest&) { f.session.acUnmountExecute(); };
    f.watcher.Tick();
    f.prompter.onMessage = nullptr;
    QVERIFY(!f.session.State().volumeOpen);
    QVERIFY(!f.session.State().busy);
    QVERIFY(!f.job.Running());
    QVERIFY(f.registry.Files().empty());
  }

  // A change saved just before the close is taken back by the close's last look.
  void closeTakesBackTheLastSave() {
    Fixture f(*this, Container("watch5"));
    const QString copy = f.Export("alt.txt", Pattern(3000, 1));
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    f.session.beforeClose = [&] { return f.watcher.FinalPass(); };
    QVERIFY(WriteAllTo(copy, Pattern(6000, 60)));
    SetMtime(copy, time(nullptr) + 5);
    f.Close();
    const auto tree = f.Judge(work_.filePath("watch5-out"));
    QVERIFY(tree.at("alt.txt") == Pattern(6000, 60));
  }

  // A change that cannot be taken back keeps its copy out of the wiping: "automatisch"
  // keeps it, "nach Rückfrage" offers it marked as changed and keeps it unless picked.
  void failedReimportKeepsTheCopy_data() {
    QTest::addColumn<bool>("ask");
    QTest::newRow("automatisch") << false;
    QTest::newRow("nach Rückfrage") << true;
  }
  void failedReimportKeepsTheCopy() {
    QFETCH(bool, ask);
    const QString name = ask ? "small3" : "small2";
    const QString small = work_.filePath(name + ".img");
    QVERIFY(Run("mkfs.fat", {"-C", small, "1440"}));
    QVERIFY(WriteAllTo(work_.filePath("k.txt"), "klein"));
    QVERIFY(Run("mcopy", {"-i", small, work_.filePath("k.txt"), "::k.txt"}));
    const QString container = work_.filePath(name + ".twly");
    QVERIFY(WrapImage(small, container));
    Fixture f(*this, container);
    const QString copy = f.Export("k.txt", "klein");
    const QString other = f.Export("k2.txt", "zwei");
    QVERIFY(WriteAllTo(copy, Pattern(2 * 1024 * 1024, 70)));
    SetMtime(copy, time(nullptr) + 5);
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    f.watcher.Tick();
    QTRY_VERIFY_WITH_TIMEOUT(!f.session.State().busy, 60000);
    QVERIFY(!f.job.LastErrors().isEmpty());
    QVERIFY(f.registry.Find(copy)->KeepOnWipe);
    const TriChoice setting = ask ? TriChoice::Ask : TriChoice::Automatic;
    TWipeJob wipe(f.session, f.prompter, f.log, f.registry);
    wipe.wipeSetting = [setting] { return setting; };
    f.session.startWipeJob = [&] { return wipe.Start(); };
    f.session.wipeSetting = [setting] { return setting; };
    f.prompter.wipeChoices = {QStringList{other}};
    f.session.acUnmountExecute();
    QTRY_VERIFY_WITH_TIMEOUT(f.session.State().wipeDone, 60000);
    if (ask) {
      QCOMPARE(f.prompter.wipeOffers, (std::vector<QStringList>{{copy, other}}));
      QCOMPARE(f.prompter.changedOffers, (std::vector<QStringList>{{copy}}));
    }
    QCOMPARE(ReadAll(copy), Pattern(2 * 1024 * 1024, 70));
    QVERIFY(!QFileInfo::exists(other));
    QCOMPARE(wipe.LastErrors(), QStringList{KeptCopyLine(copy)});
  }

  void heldOpenCopyIsTakenBackBeforeTheWipe() {
    Fixture f(*this, Container("watch6"));
    const QString copy = f.Export("alt.txt", Pattern(3000, 1));
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    const QByteArray edited = Pattern(5000, 80);
    const int editor = ::open(QFile::encodeName(copy).constData(), O_RDWR);
    QVERIFY(editor >= 0);
    QCOMPARE(::pwrite(editor, edited.constData(), edited.size(), 0), ssize_t(edited.size()));
    SetMtime(copy, time(nullptr) + 5);
    QVERIFY(!CanOpenExclusively(copy));
    const QStringList wipeErrors = f.CloseWithWipe(TriChoice::Automatic);
    ::close(editor);
    // The close answers "held" as the watcher does: taken back, and kept for the editor.
    QCOMPARE(wipeErrors, QStringList{HeldOpenCopyLine(copy)});
    QVERIFY2(f.job.LastErrors().isEmpty(), qPrintable(f.job.LastErrors().join("\n")));
    QCOMPARE(ReadAll(copy), edited);
    QVERIFY(QFile::remove(copy));
    const auto tree = f.Judge(work_.filePath("watch6-out"));
    QVERIFY(tree.at("alt.txt") == edited);
  }

  // The export folder moved away and a link to another folder put in its place: the close
  // takes the change from the copy the export made and wipes that copy; the file the link
  // leads to is neither taken in nor touched.
  void swappedExportFolderIsNotFollowed() {
    Fixture f(*this, Container("watch7"));
    const QString folder = work_.filePath("ziel7");
    const QString other = work_.filePath("fremd7");
    QDir().mkpath(folder);
    QDir().mkpath(other);
    QVERIFY(WriteAllTo(folder + "/alt.txt", Pattern(3000, 1)));
    SetMtime(folder + "/alt.txt", time(nullptr) - 10);
    f.registry.RegisterExportedFile(folder + "/alt.txt", "alt.txt", false,
                                    std::make_shared<const TLocalTree>(folder));
    QCOMPARE(::rename(QFile::encodeName(folder).constData(),
                      QFile::encodeName(folder + "-weg").constData()),
             0);
    QVERIFY(QFile::link(other, folder));
    const QByteArray edited = Pattern(4000, 90);
    QVERIFY(WriteAllTo(folder + "-weg/alt.txt", edited));
    SetMtime(folder + "-weg/alt.txt", time(nullptr) + 5);
    const QByteArray unrelated = Pattern(2500, 91);
    QVERIFY(WriteAllTo(other + "/alt.txt", unrelated));
    SetMtime(other + "/alt.txt", time(nullptr) + 50);
    f.watcher.reimportSetting = [] { return TriChoice::Automatic; };
    const QStringList wipeErrors = f.CloseWithWipe(TriChoice::Automatic);
    QCOMPARE(wipeErrors, QStringList{FolderMovedLine(folder)});
    QCOMPARE(ReadAll(other + "/alt.txt"), unrelated);
    QVERIFY(!QFileInfo::exists(folder + "-weg/alt.txt"));
    const auto tree = f.Judge(work_.filePath("watch7-out"));
    QVERIFY(tree.at("alt.txt") == edited);
  }

  // Copies registered in one batch are recorded as one by one: a copy registered again
  // (before or within the batch) is one record with the newer entry, and a path that is
  // no regular file is not recorded.
  void batchRegistrationMatchesOneByOne() {
    const QString folder = work_.filePath("batch");
    QDir().mkpath(folder + "/ordner");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      QVERIFY(WriteAllTo(folder + "/" + name, name));
    const auto root = std::make_shared<const TLocalTree>(folder);
    const std::vector<std::pair<QString, QString>> copies = {
        {folder + "/a.txt", "A.TXT"},    {folder + "/b.txt", "B.TXT"},
        {folder + "/fehlt.txt", "F"},    {folder + "/ordner", "O"},
        {folder + "/a.txt", "X\\A.TXT"}, {folder + "/c.txt", "C.TXT"}};
    TExportRegistry single, batch;
    for (TExportRegistry* r : {&single, &batch}) {
      r->entryStamp = [](const QString& v) { return TEntryStamp{true, uint32_t(v.size()), {}}; };
      r->RegisterExportedFile(folder + "/c.txt", "ALT.TXT", false);
    }
    int stops = 0, starts = 0;
    batch.stopWatcher = [&] { ++stops; };
    batch.startWatcher = [&] { ++starts; };
    for (const auto& [local, volume] : copies)
      single.RegisterExportedFile(local, volume, false, root);
    batch.RegisterExportedFiles(copies, root);
    QCOMPARE(stops, 1);
    QCOMPARE(starts, 1);
    QCOMPARE(batch.Files().size(), size_t(3));
    QCOMPARE(batch.Files().size(), single.Files().size());
    for (size_t i = 0; i < single.Files().size(); ++i) {
      const TFileModifiedStructure& a = single.Files()[i];
      const TFileModifiedStructure& b = batch.Files()[i];
      QCOMPARE(b.LocalPath, a.LocalPath);
      QCOMPARE(b.VolumePath, a.VolumePath);
      QCOMPARE(b.LastWrite, a.LastWrite);
      QVERIFY(b.LastWrite.isValid());
      QVERIFY(b.Entry == a.Entry);
      QCOMPARE(b.Root, root);
    }
    QCOMPARE(batch.Find(folder + "/a.txt")->VolumePath, QString("X\\A.TXT"));
    QCOMPARE(batch.Find(folder + "/c.txt")->VolumePath, QString("C.TXT"));
  }

  void registryFollowsRenamesAndDeletes() {
    TExportRegistry r;
    const QString p = work_.filePath("reg-a.txt");
    QVERIFY(WriteAllTo(p, "x"));
    r.RegisterExportedFile(p, "Ordner\\Unter\\a.txt", false);
    r.EntryRenamed("ordner\\unter", "Ordner\\Neu");
    QCOMPARE(r.Files()[0].VolumePath, QString("Ordner\\Neu\\a.txt"));
    r.EntryRenamed("Ordner\\Ne", "X");  // only whole components
    QCOMPARE(r.Files()[0].VolumePath, QString("Ordner\\Neu\\a.txt"));
    r.EntryDeleted("Ordner");
    QVERIFY(r.Files()[0].Detached);
    QCOMPARE(r.Files().size(), size_t(1));  // still wiped at the close
  }

 private:
  struct Fixture {
    Fixture(ImportJobTest& t, const QString& container)
        : test(t),
          session(*t.engine_, prompter, log),
          job(session, *t.engine_, log, registry),
          watcher(session, *t.engine_, prompter, log, registry, job),
          containerPath(container) {
      session.wipeSetting = [] { return TriChoice::Never; };
      session.volumeListsCleared = [this] { registry.Clear(); };
      registry.entryStamp = [this](const QString& v) {
        return ReadEntryStamp(*test.engine_, session.State().volume, v);
      };
      if (container.isEmpty()) return;
      prompter.files = {container};
      prompter.passwords = {QString("pw")};
      session.acOpenLocalExecute();
      QVERIFY2(session.State().volumeOpen, qPrintable(prompter.MessageTexts().join("|")));
      prompter.messages.clear();
    }
    ~Fixture() {
      if (session.State().volumeOpen && !session.State().busy) session.acUnmountExecute();
    }
    void Close() {
      QVERIFY(QTest::qWaitFor([&] { return !session.State().busy; }, 60000));
      session.acUnmountExecute();
      QVERIFY(!session.State().volumeOpen);
    }
    // Closes as the window does: the watcher's last look, then the wiping; its errors.
    QStringList CloseWithWipe(TriChoice setting) {
      TWipeJob wipe(session, prompter, log, registry);
      wipe.wipeSetting = [setting] { return setting; };
      const auto previous = session.startWipeJob;
      session.startWipeJob = [&] { return wipe.Start(); };
      session.wipeSetting = [setting] { return setting; };
      session.beforeClose = [this] { return watcher.FinalPass(); };
      session.acUnmountExecute();
      const bool done = QTest::qWaitFor([&] { return session.State().wipeDone; }, 60000);
      session.startWipeJob = previous;
      return done ? wipe.LastErrors() : QStringList{"<wipe did not end>"};
    }
    // A copy as an export leaves it, registered.
    QString Export(const QString& volumePath, const QByteArray& bytes) {
      const QString folder = test.work_.filePath("copies-" + QFileInfo(containerPath).baseName());
      QDir().mkpath(folder);
      const QString local = folder + "/" + volumePath.section('\\', -1);
      WriteAllTo(local, bytes);
      SetMtime(local, time(nullptr) - 10);
      registry.RegisterExportedFile(local, volumePath, false);
      return local;
    }
    QByteArray Entry(const QString& volumePath) {
      const QByteArray p = volumePath.toUtf8();
      const TWLFileHandle h =
          test.engine_->TWLFileOpenA(session.State().volume, p.constData(), TWL_OPEN_READ);
      if (h == TWL_INVALID_FILE) return "<missing>";
      QByteArray out;
      char buffer[65536];
      for (int i = 0; i < 100000; ++i) {
        const uint32_t n = test.engine_->TWLFileRead(h, buffer, sizeof buffer);
        if (n == 0) break;
        out.append(buffer, n);
      }
      test.engine_->TWLFileClose(h);
      return out;
    }
    QString Extracted() {
      const QString out = containerPath + ".plain";
      QFile::remove(out);
      return UnwrapImage(containerPath, out) ? out : QString();
    }
    // The decrypted image must satisfy fsck.fat; its tree as mcopy sees it.
    std::map<QString, QByteArray> Judge(const QString& folder) {
      const QString plain = Extracted();
      QByteArray report;
      const bool clean = !plain.isEmpty() && FsckClean(plain, &report);
      [&] { QVERIFY2(clean, report.constData()); }();
      return ImageTree(plain, folder);
    }
    ImportJobTest& test;
    ScriptedPrompter prompter;
    LogBook log;
    TExportRegistry registry;
    TBrowserSession session;
    TImportJob job;
    TFileWatcher watcher;
    QString containerPath;
  };

  QString Container(const QString& name) {
    const QString container = work_.filePath(name + ".twly");
    return WrapImage(image_, container) ? container : QString();
  }

  QTemporaryDir work_;
  QString image_;
  std::unique_ptr<TTWLFlatEngine> engine_;
};

QTEST_MAIN(ImportJobTest)
#include "import_job_test.moc"
