// The USB copy and the U3 package on a made-up program folder; the package is built from
// the templates the build installs beside the program and read back with unzip, Python's
// zipfile and libzip.
#include "browser/model/desktop/PortableCopy.h"
#include "browser/testing/WrappedContainer.h"
#include "platform/runtime_dir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace vesp::browser;
using vesp::browser::testing::Run;
using vesp::browser::testing::RunTool;
using vesp::browser::testing::ToolRun;

namespace {

// The same size and seed always give the same bytes, so expected contents can be rebuilt later, as
// u3Package does with Bytes(700000, 1). Different seeds make files differ from one another.
QByteArray Bytes(int size, int seed) {
  QByteArray b(size, '\0');
  for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) & 0xFF);
  return b;
}

// Creates the parent folders first. Returns false when the file cannot be opened or fewer bytes
// than given are written.
bool Put(const QString& file, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  QFile f(file);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A missing file reads as "<missing>", so an absent copy never compares equal to an empty source.
QByteArray Get(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A made-up installation in a temporary folder: a 700000-byte program, libraries of 200000 and
// 100000 bytes, a 17-byte help page, and a settings file outside the program folder.
struct Fixture {
  QTemporaryDir dir;
  PortableSources from;
  Fixture() {
    from.programDir = dir.path() + QStringLiteral("/prog/");
    from.programFile = from.programDir + QStringLiteral("TWLZuvo");
    from.configFile = dir.path() + QStringLiteral("/config/VespZuvo.xml");
    Put(from.programFile, Bytes(700000, 1));
    Put(from.programDir + QStringLiteral("TWLRawEngine.so"), Bytes(200000, 2));
    Put(from.programDir + QStringLiteral("util.so"), Bytes(100000, 3));
    Put(from.programDir + QStringLiteral("TWLZuvo-help/index.html"), "<html>help</html>");
    Put(from.configFile, "<settings/>");
    // A manifest template with two upper-case placeholders and one lower-case one. The archive
    // template is not created here, so package builds fail until InstallTemplates runs.
    Put(from.programDir + QStringLiteral("U3/raw.u3i"), "run XXXXXXXX or xxxxxxxx then XXXXXXXX\n");
  }
  // Both templates as the build installs them beside the program.
  bool InstallTemplates() {
    // QFile::copy does not overwrite an existing file, so each template is removed first;
    // otherwise the fixture's own raw.u3i would stay in place.
    for (const QString& name : {QStringLiteral("U3/u3raw.raw"), QStringLiteral("U3/raw.u3i")}) {
      QFile::remove(from.programDir + name);
      if (!QFile::copy(vesp::browser::testing::Bin() + name, from.programDir + name)) return false;
    }
    return true;
  }
};

}  // namespace

class PortableCopyTest : public QObject {
  Q_OBJECT
 private slots:
  void usbCopyReplacesOlderCopy();
  void usbCopyRefusalsAndFailures();
  void u3Package();
  void u3PackageFailures();
  void volumeSerialText();
};

void PortableCopyTest::usbCopyReplacesOlderCopy() {
  Fixture fx;
  const QString target = fx.dir.path() + QStringLiteral("/stick");
  // An older copy whose contents differ from the source, so the comparisons below prove it was
  // replaced.
  QVERIFY(Put(target + QStringLiteral("/TWLZuvo"), "old program, longer than nothing"));
  QVERIFY(Put(target + QStringLiteral("/util.so"), Bytes(500000, 9)));
  std::vector<UsbProgress> seen;
  QString failure;
  QCOMPARE(CopyForUsb(
               fx.from, target,
               [&](const UsbProgress& p) {
                 seen.push_back(p);
                 return true;
               },
               &failure),
           PortableResult::Done);
  for (const QString& f : {QStringLiteral("TWLZuvo"), QStringLiteral("TWLRawEngine.so"),
                           QStringLiteral("util.so"), QStringLiteral("TWLZuvo-help/index.html")}) {
    QCOMPARE(Get(target + QLatin1Char('/') + f), Get(fx.from.programDir + f));
  }
  QCOMPARE(Get(target + QStringLiteral("/VespZuvo.xml")), QByteArray("<settings/>"));
  QVERIFY(QFileInfo(target + QStringLiteral("/TWLZuvo")).isExecutable() ==
          QFileInfo(fx.from.programFile).isExecutable());
  // A finished copy leaves no *.tmp files in the target.
  QVERIFY(QDir(target).entryList({QStringLiteral("*.tmp")}, QDir::Files).isEmpty());
  QCOMPARE(seen.front().statusText, QStringLiteral("Initialisiere"));
  QCOMPARE(seen.back().statusText, QStringLiteral("Finalisiere"));
  QCOMPARE(seen.back().percent, 100);
  QVERIFY(seen[1].percent > 0 && seen[1].percent < 100);  // after the program alone
  // Progress counts the program folder's bytes: 700000 + 200000 + 100000 + 17 = 1000017. After the
  // program alone, rounded up, 70000000 / 1000017 gives 70.
  QCOMPARE(seen[1].percent, static_cast<int>((700000LL * 100 + 1000017 - 1) / 1000017));
  // Percentages never fall from one report to the next.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    QVERIFY(seen[i].percent <= seen[i + 1].percent);
  }
}

void PortableCopyTest::usbCopyRefusalsAndFailures() {
  Fixture fx;
  QString failure;
  auto go = [](const UsbProgress&) { return true; };
  // The program's own folder, also under a second name.
  QCOMPARE(CopyForUsb(fx.from, fx.from.programDir, go, &failure), PortableResult::Failed);
  QVERIFY(QFile::link(fx.from.programDir, fx.dir.path() + QStringLiteral("/alias")));
  QCOMPARE(CopyForUsb(fx.from, fx.dir.path() + QStringLiteral("/alias"), go, &failure),
           PortableResult::Failed);
  // Neither refused attempt changed the program itself.
  QCOMPARE(Get(fx.from.programFile), Bytes(700000, 1));
  // A target that is a file: no copy can be made, and that is a failure.
  QVERIFY(Put(fx.dir.path() + QStringLiteral("/plainfile"), "x"));
  failure.clear();
  QCOMPARE(CopyForUsb(fx.from, fx.dir.path() + QStringLiteral("/plainfile"), go, &failure),
           PortableResult::Failed);
  QVERIFY(!failure.isEmpty());
  // Stopped after the program: nothing after it is copied.
  const QString target = fx.dir.path() + QStringLiteral("/stick2");
  QDir().mkpath(target);
  int calls = 0;
  // The callback allows the first report and refuses the second, so the copy stops once the
  // program, the first file, is written.
  QCOMPARE(CopyForUsb(
               fx.from, target, [&](const UsbProgress&) { return ++calls < 2; }, &failure),
           PortableResult::Cancelled);
  QVERIFY(QFile::exists(target + QStringLiteral("/TWLZuvo")));
  QVERIFY(!QFile::exists(target + QStringLiteral("/util.so")));

  // Before the first save of the settings: the copy gets those of the moment; with
  // neither, it fails, since without the file it would start as an installation.
  QVERIFY(QFile::remove(fx.from.configFile));
  const QString fresh = fx.dir.path() + QStringLiteral("/stick3");
  QDir().mkpath(fresh);
  failure.clear();
  // With the file gone and no settings of the moment set, the copy fails, its message names the
  // missing file, and no settings file appears in the target.
  QCOMPARE(CopyForUsb(fx.from, fresh, go, &failure), PortableResult::Failed);
  QVERIFY(failure.contains(QStringLiteral("VespZuvo.xml")));
  QVERIFY(!QFile::exists(fresh + QStringLiteral("/VespZuvo.xml")));
  // An empty document with one value. The copy writes these as the settings file, which is then
  // read back with SettingsDocument.
  fx.from.settingsNow.MakeEmpty();
  fx.from.settingsNow.Set(QStringLiteral("FirstStart"), QStringLiteral("false"));
  QCOMPARE(CopyForUsb(fx.from, fresh, go, &failure), PortableResult::Done);
  SettingsDocument written;
  QCOMPARE(written.Load(fresh + QStringLiteral("/VespZuvo.xml")),
           SettingsDocument::LoadResult::Loaded);
  QCOMPARE(written.Get(QStringLiteral("FirstStart")),
           std::optional<QString>(QStringLiteral("false")));
}

void PortableCopyTest::u3Package() {
  Fixture fx;
  QVERIFY(fx.InstallTemplates());
  // The name contains spaces. An older file is placed there first so the build must replace it.
  const QString package = fx.dir.path() + QStringLiteral("/out/Tarnwillow Vesp Zuvo U3.u3p");
  QDir().mkpath(QFileInfo(package).absolutePath());
  QVERIFY(Put(package, "an older package"));
  QString failure;
  // The archive's progress: rising percentages that end at 100, each heard once.
  std::vector<int> percents;
  QCOMPARE(
      BuildU3Package(fx.from, package, &failure, [&](int percent) { percents.push_back(percent); }),
      PortableResult::Done);
  QVERIFY(percents.size() >= 2);
  QVERIFY(std::is_sorted(percents.begin(), percents.end()));
  // Sorted with no equal neighbours means the percentages strictly rise.
  QVERIFY(std::adjacent_find(percents.begin(), percents.end()) == percents.end());
  QCOMPARE(percents.back(), 100);

  QByteArray listing;
  QVERIFY(Run(QStringLiteral("unzip"), {QStringLiteral("-l"), package}, &listing));
  for (const char* entry :
       {"readme.txt", "Data/TWLZuvo", "Data/TWLRawEngine.so", "Data/util.so",
        "Data/TWLZuvo-help/index.html", "Manifest/manifest.u3i", "Data/VespZuvo.xml"}) {
    QVERIFY2(listing.contains(entry), entry);
  }
  // The added files follow the template's, in their order.
  const ToolRun entries = RunTool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), package});
  QCOMPARE(entries.exitCode, 0);
  // -Z1 prints one entry name per line in the archive's order.
  QList<QByteArray> names = entries.output.trimmed().split('\n');
  QCOMPARE(names.front(), QByteArray("readme.txt"));  // the template's own entry
  names.removeFirst();
  // The manifest comes between the libraries and the help page, not at the end.
  QCOMPARE(names, (QList<QByteArray>{"Data/TWLZuvo", "Data/TWLRawEngine.so", "Data/util.so",
                                     "Manifest/manifest.u3i", "Data/TWLZuvo-help/index.html",
                                     "Data/VespZuvo.xml"}));
  const ToolRun tested = RunTool(QStringLiteral("unzip"), {QStringLiteral("-tq"), package});
  QCOMPARE(tested.exitCode, 0);
  // -tq exits with 0 only when every entry tests good, and it still prints a summary line.
  QCOMPARE(tested.output.isEmpty(), false);
  QCOMPARE(RunTool(QStringLiteral("unzip"),
                   {QStringLiteral("-p"), package, QStringLiteral("Data/TWLZuvo")})
               .output,
           Bytes(700000, 1) + QByteArray("\x8D\x41\x45\x00", 4));
  QByteArray manifest = Get(fx.from.programDir + QStringLiteral("U3/raw.u3i"));
  QVERIFY(manifest.contains("XXXXXXXX"));
  // Expected manifest: the installed template with each XXXXXXXX replaced by the program file's
  // name.
  manifest.replace("XXXXXXXX", "TWLZuvo");
  QCOMPARE(RunTool(QStringLiteral("unzip"),
                   {QStringLiteral("-p"), package, QStringLiteral("Manifest/manifest.u3i")})
               .output,
           manifest);
  // Python's reader checks every entry's checksum and names them in the archive's order.
  const ToolRun python =
      RunTool(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print('\\n'.join(i.filename for i in z.infolist()))\n"),
               package});
  QCOMPARE(python.exitCode, 0);
  QCOMPARE(python.output.trimmed().split('\n'),
           (QList<QByteArray>{"readme.txt", "Data/TWLZuvo", "Data/TWLRawEngine.so", "Data/util.so",
                              "Manifest/manifest.u3i", "Data/TWLZuvo-help/index.html",
                              "Data/VespZuvo.xml"}));

  // libzip sees the same seven entries, the program compressed.
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency when opening it.
  zip_t* z = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  QVERIFY(z);
  QCOMPARE(zip_get_num_entries(z, 0), zip_int64_t{7});  // the template's readme as well
  zip_stat_t st;
  zip_stat_init(&st);
  QCOMPARE(zip_stat(z, "Data/TWLZuvo", 0, &st), 0);
  QCOMPARE(st.size, zip_uint64_t{700004});
  QCOMPARE(st.comp_method, zip_uint16_t{ZIP_CM_DEFLATE});
  // zip_discard closes the read-only archive without writing anything back.
  zip_discard(z);

  // Every "XXXXXXXX" of the manifest names the program, and nothing else does.
  QVERIFY(Put(fx.from.programDir + QStringLiteral("U3/raw.u3i"),
              "run XXXXXXXX or xxxxxxxx then XXXXXXXX\n"));
  QCOMPARE(BuildU3Package(fx.from, package, &failure), PortableResult::Done);
  QCOMPARE(RunTool(QStringLiteral("unzip"),
                   {QStringLiteral("-p"), package, QStringLiteral("Manifest/manifest.u3i")})
               .output,
           QByteArray("run TWLZuvo or xxxxxxxx then TWLZuvo\n"));

  // Before the first save of the settings the package carries those of the moment.
  QVERIFY(QFile::remove(fx.from.configFile));
  fx.from.settingsNow.MakeEmpty();
  fx.from.settingsNow.Set(QStringLiteral("Delete"), QStringLiteral("2"));
  QCOMPARE(BuildU3Package(fx.from, package, &failure), PortableResult::Done);
  const ToolRun settings =
      RunTool(QStringLiteral("unzip"),
              {QStringLiteral("-p"), package, QStringLiteral("Data/VespZuvo.xml")});
  QCOMPARE(settings.exitCode, 0);
  // The settings of the moment appear in the package's settings file as an attribute.
  QVERIFY2(settings.output.contains("Delete=\"2\""), settings.output.constData());
}

void PortableCopyTest::u3PackageFailures() {
  Fixture fx;
  const QString package = fx.dir.path() + QStringLiteral("/p.u3p");
  QString failure;
  // The template is missing, then not an archive: a failure, and no package.
  QCOMPARE(BuildU3Package(fx.from, package, &failure), PortableResult::Failed);
  QVERIFY(Put(fx.from.programDir + QStringLiteral("U3/u3raw.raw"), "not a zip at all"));
  QCOMPARE(BuildU3Package(fx.from, package, &failure), PortableResult::Failed);
  QVERIFY(!QFile::exists(package));
  // The private folder of each build is gone afterwards.
  const auto runtime = vesp::platform::RuntimeDirectory();
  // Checked only when a runtime folder exists; otherwise there is no place where build folders
  // could be left behind.
  if (runtime) {
    const QStringList left =
        QDir(QString::fromStdString(*runtime)).entryList({QStringLiteral("u3-*")}, QDir::Dirs);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
  }
}

// Drive letters are mount folders in the runtime folder; the serial is the one the system
// gives the mounted file system (read here through Python's statvfs).
void PortableCopyTest::volumeSerialText() {
  // Eight upper-case hex digits, zero-padded and split 4-4, so 0xABC gives 0000-0ABC.
  QCOMPARE(FormatVolumeSerial(0x1A2B3C4Du), QStringLiteral("1A2B-3C4D"));
  QCOMPARE(FormatVolumeSerial(0xABCu), QStringLiteral("0000-0ABC"));
  QCOMPARE(FormatVolumeSerial(0xFFFFFFFFu), QStringLiteral("FFFF-FFFF"));
  QTemporaryDir runtime;
  // Points XDG_RUNTIME_DIR at a temporary folder before the runtime folder path is read, so the
  // drive folders below are made there.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  const QString folder = QString::fromStdString(vesp::platform::RuntimeDirectoryPath());
  QVERIFY(QDir().mkpath(folder + QStringLiteral("/Q")));  // a folder, nothing mounted
  // Digits, 'Ä' (0xC4) and '[' are rejected, and so is Q, a folder with nothing mounted. The
  // message carries the upper-case form, so 'q' reads as Q:\.
  for (const QChar letter : {QChar('1'), QChar('q'), QChar('Q'), QChar(0xC4), QChar('[')}) {
    QCOMPARE(VolumeSerialText(letter),
             QStringLiteral("Invalid drive letter or no disk in drive: ") + letter.toUpper() +
                 QStringLiteral(":\\"));
  }
  if (::geteuid() != 0) QSKIP("mounting the drive needs root");
  const QString drive = folder + QStringLiteral("/Q");
  if (RunTool(QStringLiteral("mount"),
              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
               QStringLiteral("size=1m,mode=0700"), QStringLiteral("vesp-test"), drive})
          .exitCode != 0) {
    QSKIP("tmpfs cannot be mounted here");
  }
  // Unmounts on every way out of this test, including a failed QCOMPARE that returns early.
  struct Unmount {
    QString at;
    ~Unmount() { Run(QStringLiteral("umount"), {at}); }
  } unmount{drive};
  const ToolRun fsidRun =
      RunTool(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import os, sys; "
                              "print(os.statvfs(sys.argv[1]).f_fsid & 0xFFFFFFFF)"),
               drive});
  QCOMPARE(fsidRun.exitCode, 0);
  const QByteArray& fsid = fsidRun.output;
  bool ok = false;
  const uint32_t serial = fsid.trimmed().toUInt(&ok);
  QVERIFY(ok);
  // Lower and upper case name the same drive and give the same serial.
  QCOMPARE(VolumeSerialText(QChar('q')), FormatVolumeSerial(serial));
  QCOMPARE(VolumeSerialText(QChar('Q')), FormatVolumeSerial(serial));
  // No folder exists for R, so it stays invalid even while Q is mounted.
  QCOMPARE(VolumeSerialText(QChar('R')),
           QStringLiteral("Invalid drive letter or no disk in drive: R:\\"));
}

QTEST_GUILESS_MAIN(PortableCopyTest)
#include "portable_copy_test.moc"
