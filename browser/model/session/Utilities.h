// Small helpers the browser's windows and jobs share: byte-count texts, volume paths,
// entry names, file sizes, special folders and whole-file text.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace vesp::browser {

// "1 GB 512 MB" (short), "1 Kilobyte und 512 Byte" (long German), "... and ..." (English).
QString FormatByteSize(bool english, bool shortUnits, int64_t value);

// A file's size as the file list shows it: whole kilobytes, rounded up ("2 KB").
QString ListSizeText(uint64_t bytes);

// Files and folders.
int64_t GetFileSizeOf(const QString& fileName);   // -1 when missing
uint64_t GetFileSize64(const QString& fileName);  // 0 when missing
uint64_t TotalFileSize(const QStringList& fileNames);
QString GetAppDataDir();                          // without a trailing separator
QString GetTempDir();                             // with a trailing separator
QString MakeTempFileName(const QString& prefix);  // a new empty 0600 file, or empty
QByteArray ReadFileToString(const QString& fileName, bool* ok);
bool WriteStringToFile(const QString& fileName, const QByteArray& text);

// Texts.
QStringList SplitAtChar(const QString& text, QChar delimiter);
QString TrimAtNul(const QString& text);
QString ReverseText(const QString& text);
QString AddBackslash(const QString& text);  // the folder separator of this system: "/"
QString StripBackslash(const QString& text);
QString TextBefore(const QString& text, const QString& part);
QString TextAfter(const QString& text, const QString& part);
QString TextAfterOrEmpty(const QString& text, const QString& part);

// Volume paths: components joined by "\", no leading backslash, empty for the root.
QString JoinPath(const QString& folder, const QString& name);
struct PathSplit {
  QString first;  // first component, or the parent for SplitLastComponent
  QString rest;   // the rest, or the last component for SplitLastComponent
};
PathSplit SplitFirstComponent(const QString& path);
PathSplit SplitLastComponent(const QString& path);

// Entry names.
struct NameSplit {
  QString base;
  QString extension;
};
NameSplit SplitNameExt(const QString& name);
QString JoinNameExt(const QString& base, const QString& extension);

// The file-name part of a path or web address: the text after the last "\", "/" or ":".
QString FileNamePart(const QString& path);

// Text from a container, a file name or the network, made safe for rich text.
QString HtmlEscape(const QString& text);

}  // namespace vesp::browser
