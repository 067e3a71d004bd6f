/*
 * Decides whether a file inside the open container is a program, and reads a program's icon
 * through the engine's file functions. GetProgramIconBytes opens the file and wraps it in
 * EngineProgramBytes, which charges each read to a budget and closes the handle when it goes out
 * of scope; ReadFirstProgramIcon does the parsing. NeedsProgramQuestion looks first at the
 * extension the desktop would see, and reads the file's first bytes only when there is none.
 */
#include "browser/model/session/ProgramIcon.h"

#include "browser/peicon/PeIconReader.h"

#include <QStringList>

#include <limits>

namespace vesp::browser {
namespace {

constexpr uint32_t kReadFlag = 1;

class EngineProgramBytes final : public IProgramBytes {
 public:
  EngineProgramBytes(TTWLFlatEngine& engine, TWLFileHandle file, uint64_t size, uint32_t& readsLeft)
      : engine_(engine), file_(file), size_(size), readsLeft_(readsLeft) {}
  ~EngineProgramBytes() override { engine_.TWLFileClose(file_); }
  EngineProgramBytes(const EngineProgramBytes&) = delete;
  EngineProgramBytes& operator=(const EngineProgramBytes&) = delete;

  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* out, uint32_t count) override {
    // The engine seeks with a signed 32-bit offset from the start.
    if (offset > uint64_t{std::numeric_limits<int32_t>::max()}) return false;
    if (readsLeft_ == 0) return false;
    // The read is counted before it is attempted, so seeks or reads that fail still use up the
    // budget.
    --readsLeft_;
    engine_.TWLFileSeek(file_, static_cast<int32_t>(offset), TWL_SEEK_FROM_START);
    // A short read counts as a failure, so the icon reader is never handed a partly filled buffer
    // as good data.
    return engine_.TWLFileRead(file_, out, count) == count;
  }

 private:
  TTWLFlatEngine& engine_;
  TWLFileHandle file_;
  uint64_t size_;
  uint32_t& readsLeft_;
};

}  // namespace

std::vector<uint8_t> GetProgramIconBytes(TTWLFlatEngine& engine, TWLVolumeHandle volume,
                                         const QString& volumePath, uint32_t* readsLeft) {
  uint32_t ownBudget = kProgramIconReads;
  // A caller's counter carries over between calls, so several icons can draw on one budget.
  // Without a counter, a local budget of kProgramIconReads serves this file alone.
  uint32_t& budget = readsLeft ? *readsLeft : ownBudget;
  if (budget == 0) return {};
  const QByteArray path = volumePath.toUtf8();
  const uint32_t size = engine.TWLFileGetSizeA(volume, path.constData());
  // UINT32_MAX marks a size the engine could not give; the file is not opened then.
  if (size == UINT32_MAX) return {};
  const TWLFileHandle file = engine.TWLFileOpenA(volume, path.constData(), kReadFlag);
  if (file == TWL_INVALID_FILE) return {};
  // The wrapper's destructor closes the file once ReadFirstProgramIcon returns, on every path
  // after a successful open.
  EngineProgramBytes program(engine, file, size, budget);
  return ReadFirstProgramIcon(program);
}

const QStringList& ExecutableTypes() {
  static const QStringList types = {
      "exe",  "com", "bat", "cmd",      "scr",     "pif", "msi", "vbs", "vbe", "js",
      "jse",  "wsf", "wsh", "ps1",      "hta",     "cpl", "lnk", "jar", "reg", "sh",
      "bash", "run", "bin", "appimage", "desktop", "py",  "pl",  "deb", "rpm"};
  return types;
}

bool IsExecutableType(const QString& extension) {
  return ExecutableTypes().contains(extension, Qt::CaseInsensitive);
}

QString DesktopExtension(const QString& name) {
  QString trimmed = name;
  while (!trimmed.isEmpty() &&
         (trimmed.endsWith(QLatin1Char(' ')) || trimmed.endsWith(QLatin1Char('.')))) {
    trimmed.chop(1);
  }
  const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
  // Example: "setup.exe. " trims to "setup.exe" and gives "exe", while ".profile" has its dot at
  // index 0 and gives no extension.
  if (dot <= 0) return QString();  // no dot, or a name like ".profile"
  return trimmed.mid(dot + 1).toCaseFolded();
}

bool StartsLikeProgram(TTWLFlatEngine& engine, TWLVolumeHandle volume, const QString& volumePath) {
  const QByteArray path = volumePath.toUtf8();
  const TWLFileHandle file = engine.TWLFileOpenA(volume, path.constData(), kReadFlag);
  if (file == TWL_INVALID_FILE) return false;
  unsigned char head[4] = {};
  const uint32_t n = engine.TWLFileRead(file, head, sizeof head);
  engine.TWLFileClose(file);
  if (n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  return n >= 2 && head[0] == 'M' && head[1] == 'Z';
}

bool NeedsProgramQuestion(TTWLFlatEngine& engine, TWLVolumeHandle volume, const QString& volumePath,
                          const QString& name) {
  const QString extension = DesktopExtension(name);
  // An extension alone decides, so a file with a harmless extension is never read; only names
  // without an extension are checked by their content.
  if (!extension.isEmpty()) return IsExecutableType(extension);
  return StartsLikeProgram(engine, volume, volumePath);
}

}  // namespace vesp::browser
