// What a drop's text/uri-list hands the import: Qt's own parser gives the URLs, the test
// names what of them is taken.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QStringList>

#include "browser/dropfiles/DroppedFiles.h"

namespace vesp::browser {
namespace {

QStringList FilesOfList(const QByteArray& list) {
  QMimeData data;
  data.setData(QStringLiteral("text/uri-list"), list);
  return LocalFilesOf(&data);
}

TEST(DroppedFiles, TakesTheAbsoluteLocalPathsInOrder) {
  struct Case {
    const char* list;
    QStringList files;
  } cases[] = {
      {"file:///tmp/a.txt\r\nfile:///tmp/b%20c\r\n", {"/tmp/a.txt", "/tmp/b c"}},
      {"# a comment\r\nfile:///x\r\n", {"/x"}},
      {"http://example.invalid/a\r\nfile:///y\r\n", {"/y"}},
      // Zero bytes would cut every system call's path short: /tmp/shown names /tmp/cut.
      {"file:///tmp/cut%00/shown\r\nfile:///z\r\n", {"/z"}},
      // Relative to wherever the browser runs, or no path at all.
      {"file:relative.txt\r\nfile:\r\nfile://\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FilesOfList(c.list), c.files) << c.list;
}

TEST(DroppedFiles, NoDataNoFiles) {
  EXPECT_TRUE(LocalFilesOf(nullptr).isEmpty());
  QMimeData text;
  text.setText(QStringLiteral("/tmp/a.txt"));
  EXPECT_TRUE(LocalFilesOf(&text).isEmpty());
}

}  // namespace
}  // namespace vesp::browser
