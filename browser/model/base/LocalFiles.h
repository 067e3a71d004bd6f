// Local files and folders: sizes, the application-data and temporary folders, a new
// temporary file, whole-file text, and the trailing "/" of a folder path.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace vesp::browser {

int64_t GetFileSizeOf(const QString& fileName);   // -1 when missing
uint64_t GetFileSize64(const QString& fileName);  // 0 when missing
uint64_t TotalFileSize(const QStringList& fileNames);
QString GetAppDataDir();                          // without a trailing separator
QString GetTempDir();                             // with a trailing separator
QString MakeTempFileName(const QString& prefix);  // a new empty 0600 file, or empty
QByteArray ReadFileToString(const QString& fileName, bool* ok);
bool WriteStringToFile(const QString& fileName, const QByteArray& text);

// The folder separator of this system, "/", added when missing (the empty text stays), or
// taken off a text longer than two characters. The names are the ones the program has
// always used for them, from the system whose separator is a backslash.
QString AddBackslash(const QString& text);
QString StripBackslash(const QString& text);

}  // namespace vesp::browser
