// What the import, wipe and watcher tests share beside the wrapped container: fsck.fat and
// mcopy as judges, a sector source in memory that fails the n-th write, and small file
// helpers.
#pragma once

#include "browser/testing/WrappedContainer.h"
#include "raw_engine/include/IRawVespVolume.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <dlfcn.h>

#include <cstring>
#include <map>

namespace vesp::browser::testing {

inline QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline bool WriteAllTo(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray Pattern(qsizetype size, int seed) {
  QByteArray b(size, Qt::Uninitialized);
  uint32_t x = 0x9E3779B9u * uint32_t(seed + 1);
  for (qsizetype i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = char(x >> 24);
  }
  return b;
}

// Every file and folder below root, relative, with the file contents.
inline std::map<QString, QByteArray> TreeOf(const QString& root) {
  std::map<QString, QByteArray> tree;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                  QDirIterator::Subdirectories);
  for (int guard = 0; it.hasNext() && guard < 100000; ++guard) {
    const QString path = it.next();
    tree[QDir(root).relativeFilePath(path)] =
        QFileInfo(path).isDir() ? QByteArray("<folder>") : ReadAll(path);
  }
  return tree;
}

// fsck.fat -n finds nothing to mend.
inline bool FsckClean(const QString& image, QByteArray* report = nullptr) {
  return Run("fsck.fat", {"-n", image}, report);
}
// The whole tree of an image as mcopy takes it out.
inline std::map<QString, QByteArray> ImageTree(const QString& image, const QString& outFolder) {
  QDir().mkpath(outFolder);
  Run("mcopy", {"-s", "-n", "-i", image, "::*", outFolder});
  return TreeOf(outFolder);
}

inline PFN_VespOpenRaw OpenRaw() {
  void* lib =
      dlopen(QFile::encodeName(Bin() + "TWLRawEngine.so").constData(), RTLD_NOW | RTLD_NOLOAD);
  return lib ? reinterpret_cast<PFN_VespOpenRaw>(dlsym(lib, "VespOpenRaw")) : nullptr;
}

// A plain image in memory whose n-th write (counted from 1) fails, and with it every
// later one unless `once`. The bytes stay with the test, which writes them out for the tools.
class FailingWriteSource : public IRawVespVolume {
 public:
  struct Shared {
    QByteArray image;
    uint64_t writes = 0;
    uint64_t failFrom = 0;  // 0: never
    bool once = false;      // only that one write fails
  };
  explicit FailingWriteSource(Shared& shared) : s_(shared) {}
  uint16_t BytesPerSector() override { return 512; }
  uint32_t SectorCount() override { return uint32_t(s_.image.size() / 512); }
  bool IsReadOnly() override { return false; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override {
    if (uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(buffer, s_.image.constData() + qsizetype(first) * 512, size_t(count) * 512);
    return true;
  }
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override {
    ++s_.writes;
    if (s_.failFrom != 0 && (s_.once ? s_.writes == s_.failFrom : s_.writes >= s_.failFrom))
      return false;
    if (uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(s_.image.data() + qsizetype(first) * 512, buffer, size_t(count) * 512);
    return true;
  }

 private:
  Shared& s_;
};

}  // namespace vesp::browser::testing
