// Loading a settings file stuffed with 200,000 attributes against loading an ordinary one
// of the same attributes this program reads, in the same run: the extra attributes must
// cost little more than reading their bytes.
#include "browser/bench/BenchTiming.h"
#include "browser/model/desktop/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdio>
#include <functional>

using namespace vesp::browser;

namespace {

const QByteArray kOrdinary =
    "<VespZuvo fmVBMain_Left=\"10\" fmVBMain_Top=\"20\" fmVBMain_Height=\"600\" "
    "fmVBMain_Width=\"800\" Name_Width=\"200\" Size_Width=\"80\" Type_Width=\"60\" "
    "Modified_Width=\"100\" Path_Width=\"120\" SplitTreePos=\"275\" SplitLogBuchPos=\"125\" "
    "KeyDiskPath=\"\" TempFilePath=\"\" CheckForUpdates=\"false\" FirstStart=\"false\" "
    "FTPAdress=\"\" FTPUser=\"\" FTPPassiv=\"true\" Reimport=\"1\" Delete=\"1\"";

bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

using vesp::browser::bench::Best;

double TimeLoad(const QString& path) {
  QElapsedTimer t;
  t.start();
  SettingsDocument doc;
  if (doc.Load(path) != SettingsDocument::LoadResult::Loaded) return -1;
  const ZuvoSettings s = ReadSettings(doc, false);
  if (s.wipe != TriChoice::Ask) return -1;
  return double(t.nsecsElapsed()) / 1e9;
}

// The bytes of the stuffed file read and scanned as XML text without the attributes: the
// least any reader spends on them.
double TimeScan(const QString& path) {
  QElapsedTimer t;
  t.start();
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  QByteArray bytes = f.readAll();
  bytes.replace('=', ' ');
  QXmlStreamReader reader("<a>" + bytes.mid(1) + "</a>");
  while (!reader.atEnd()) reader.readNext();
  return double(t.nsecsElapsed()) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir work;
  const QString ordinary = work.filePath("ordinary.xml");
  const QString stuffed = work.filePath("stuffed.xml");
  QByteArray big = kOrdinary;
  for (int i = 0; i < 200000; ++i) big += " x" + QByteArray::number(i) + "=\"wert\"";
  if (!Write(ordinary, kOrdinary + "/>") || !Write(stuffed, big + "/>")) {
    std::fprintf(stderr, "settings bench: could not write its files\n");
    return 1;
  }
  const double ours = Best(3, [&] { return TimeLoad(stuffed); });
  const double scan = Best(3, [&] { return TimeScan(stuffed); });
  const double small = Best(3, [&] { return TimeLoad(ordinary); });
  if (ours <= 0 || scan <= 0 || small <= 0) {
    std::printf("RATIO settings_200000_attributes_vs_text_scan: failed\n");
    return 1;
  }
  std::printf(
      "RATIO settings_200000_attributes_vs_text_scan: %.2f (goal >= 0.50; scan of its text "
      "%.3f s, ours %.3f s)\n",
      scan / ours, scan, ours);
  std::printf("settings: ordinary file %.6f s, stuffed file %.3f s\n", small, ours);
  return 0;
}
