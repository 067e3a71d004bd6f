// A drop's or paste's text/uri-list as another program hands it over, through Qt's parser
// to LocalFilesOf: every path it gives the import is absolute, holds no zero character,
// and is the local file of one of the list's URLs.
//
// What it reaches: LocalFilesOf whole (the list's URLs, local or not, each local path taken
// or refused) and QMimeData's reading of the list behind it.
//
// Input: the bytes of the text/uri-list (dropped_files_fuzz.dict holds its schemes and
// escapes).
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 30 s from the seeds,
// then the corpus replayed; 2026-12-17): DroppedFiles.cpp 11 of 11 lines.
#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <cstdint>

#include "browser/dropfiles/DroppedFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  QMimeData mime;
  mime.setData(QStringLiteral("text/uri-list"),
               QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  const QStringList files = vesp::browser::LocalFilesOf(&mime);
  QStringList named;
  for (const QUrl& url : mime.urls())
    if (url.isLocalFile()) named << url.toLocalFile();
  qsizetype at = 0;
  for (const QString& file : files) {
    if (!file.startsWith(QLatin1Char('/')) || file.contains(QChar(u'\0'))) __builtin_trap();
    // In the list's order, each one of its URLs' local files.
    while (at < named.size() && named[at] != file) ++at;
    if (at == named.size()) __builtin_trap();
    ++at;
  }
  return 0;
}
