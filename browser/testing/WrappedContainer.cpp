/*
 * Implements the fixture the browser tests share. It finds the build's program folder and system
 * tools, runs tools as child processes with a fixed environment and time limit, wraps and unwraps
 * plain images through the container builder, and loads the raw engine. TWrappedContainer opens a
 * container through a real browser session. The session is built from the prompter and log, which
 * are declared before it and so already exist. Open fills the prompter's queues before calling the
 * session's open command, which reads them. TimeXtsTablePath reads the container header itself and
 * times the core's XTS routine with no engine in between.
 */
#include "browser/testing/WrappedContainer.h"

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/xts.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/testing/container_builder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <string>
#include <vector>

namespace vesp::browser::testing {

// With VESP_BINARY_DIR=/b this gives "/b/bin/"; otherwise a program in /build/tests gives
// "/build/tests/../bin/". The trailing slash lets callers append a file name directly.
QString Bin() {
  const QString dir = qEnvironmentVariable("VESP_BINARY_DIR");
  return (dir.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : dir) + "/bin/";
}

QString Tool(const QString& name) {
  // A name containing a slash is taken as a path and returned unchanged, without any search.
  if (name.contains('/')) return name;
  QString found = QStandardPaths::findExecutable(name);
  if (found.isEmpty()) found = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"});
  // An unresolved name comes back unchanged; HaveTools relies on that to detect a missing tool.
  return found.isEmpty() ? name : found;
}

bool HaveTools(const QStringList& names) {
  for (const QString& name : names) {
    // Only a slash-free name can come back unchanged, and only when both searches failed. Names
    // with a slash always count as present.
    if (Tool(name) == name && !name.contains('/')) return false;
  }
  return true;
}

ToolRun RunTool(const QString& program, const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A fixed locale keeps tool messages, which tests search for text, independent of the user's
  // language settings.
  env.insert("LC_ALL", "C.UTF-8");
  env.insert("MTOOLS_SKIP_CHECK", "1");
  p.setProcessEnvironment(env);
  p.start(Tool(program), args);
  // Generous: the benchmarks fill images of thousands of files.
  const bool finished = p.waitForFinished(600000);
  // On timeout the process is killed and reaped for up to 5 s. exitCode then stays -1, as it also
  // does when the process never started, because waitForFinished returns false.
  if (!finished) p.kill(), p.waitForFinished(5000);
  ToolRun run;
  run.output = p.readAllStandardOutput();
  run.errors = p.readAllStandardError();
  // A crash leaves exitCode at -1, so Run treats it as a failure even if the raw code read 0.
  if (finished && p.exitStatus() == QProcess::NormalExit) run.exitCode = p.exitCode();
  return run;
}

bool Run(const QString& program, const QStringList& args, QByteArray* output) {
  const ToolRun run = RunTool(program, args);
  // Standard output comes first, then standard error, in one buffer.
  const QByteArray out = run.output + run.errors;
  if (output) *output = out;
  if (run.exitCode != 0) {
    // Only the first 2000 bytes are logged, so a verbose tool does not flood the test log.
    qWarning() << program << args << run.exitCode << out.left(2000);
    return false;
  }
  return true;
}

bool WrapImage(const QString& image, const QString& container, const WrapOptions& options) {
  vesp::testing::ContainerRecipe recipe;
  recipe.cipherCode = options.cipherCode;
  recipe.tail = options.tail;
  recipe.passwords = {{1, options.password.toStdString(), 0}};
  std::string error;
  // Paths go through QFile::encodeName so that non-ASCII names reach the builder in the file
  // system's encoding.
  if (!vesp::testing::MakeContainer(recipe, QFile::encodeName(image).toStdString(),
                                    QFile::encodeName(container).toStdString(), &error)) {
    qWarning() << "container builder:" << QString::fromStdString(error);
    return false;
  }
  return true;
}

bool UnwrapImage(const QString& container, const QString& image, const QByteArray& password) {
  vesp::testing::ExtractOptions options;
  options.password = password.toStdString();
  std::string error;
  if (!vesp::testing::ExtractImage(QFile::encodeName(container).toStdString(), options,
                                   QFile::encodeName(image).toStdString(), &error)) {
    qWarning() << "container builder:" << QString::fromStdString(error);
    return false;
  }
  return true;
}

std::unique_ptr<TTWLFlatEngine> LoadRawEngine() {
  return std::make_unique<TTWLFlatEngine>(
      QFile::encodeName(Bin() + "TWLRawEngine.so").toStdString());
}

// Members are built in declaration order, so prompter and log exist before session takes
// references to them.
TWrappedContainer::TWrappedContainer(TTWLFlatEngine& e) : engine(e), session(e, prompter, log) {}

TWrappedContainer::~TWrappedContainer() { Close(); }

// The prompter answers the session's file dialog and password prompt from these one-entry lists.
bool TWrappedContainer::Open(const QString& container, const QString& password, bool readOnly) {
  prompter.files = {container};
  prompter.passwords = {password};
  if (readOnly) {
    session.acOpenLocalReadOnlyExecute();
  } else {
    session.acOpenLocalExecute();
  }
  if (!session.State().volumeOpen) qWarning() << prompter.MessageTexts();
  return session.State().volumeOpen;
}

void TWrappedContainer::Close() {
  // Nothing happens when no volume is open, so calling Close twice, or after a failed Open, is
  // harmless. While a job is busy the volume stays open.
  if (session.State().volumeOpen && !session.State().busy) session.acUnmountExecute();
}

double TimeXtsTablePath(const QString& container, qint64 bytes, bool decrypt,
                        const QByteArray& password) {
  QFile f(container);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  // A file shorter than the header read fails with -1 before any key work is done.
  const QByteArray header = f.read(5632);
  if (header.size() != 5632) return -1;
  int32_t version = 0;
  uint32_t dataStart[2] = {};
  vesp::crypto::KeyContext* context = nullptr;
  if (vesp::crypto::OpenKeySlot(reinterpret_cast<const uint8_t*>(header.constData()), 1,
                                password.constData(), VESP_CIPHER_AES_XTS, &version, &context,
                                dataStart) != 0) {
    // The context is freed on this path as well, in case the call set it before failing.
    vesp::crypto::FreeKeyContext(context);
    return -1;
  }
  // One 1 MiB buffer is transformed in place on each pass; its contents do not affect the timing.
  std::vector<uint8_t> buffer(1 << 20, 0x5A);
  QElapsedTimer t;
  t.start();
  for (qint64 done = 0; done < bytes; done += qint64(buffer.size())) {
    // The last block is shortened: for 2.5 MiB the passes are 1 MiB, 1 MiB and 0.5 MiB.
    const uint32_t n = uint32_t(std::min<qint64>(qint64(buffer.size()), bytes - done));
    if (decrypt) {
      vesp::crypto::XtsDecryptTablePath(context, buffer.data(), n);
    } else {
      vesp::crypto::XtsEncryptTablePath(context, buffer.data(), n);
    }
  }
  // The time is read before the key is freed, so freeing does not count toward the result.
  const double seconds = double(t.nsecsElapsed()) / 1e9;
  vesp::crypto::FreeKeyContext(context);
  return seconds;
}

}  // namespace vesp::browser::testing
