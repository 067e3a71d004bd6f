// Small text functions: byte counts as text, parts of a text, and outside text made safe
// for rich text.
#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace vesp::browser {

// "1 GB 512 MB" (short), "1 Kilobyte und 512 Byte" (long German), "... and ..." (English).
QString FormatByteSize(bool english, bool shortUnits, int64_t value);

// A file's size as the file list shows it: whole kilobytes, rounded up ("2 KB").
QString ListSizeText(uint64_t bytes);

QStringList SplitAtChar(const QString& text, QChar delimiter);
QString TrimAtNul(const QString& text);
QString ReverseText(const QString& text);
QString TextBefore(const QString& text, const QString& part);
QString TextAfter(const QString& text, const QString& part);
QString TextAfterOrEmpty(const QString& text, const QString& part);

// Text from a container, a file name or the network, made safe for rich text.
QString HtmlEscape(const QString& text);

}  // namespace vesp::browser
