// The browser tests' and benchmarks' one fixture: a FAT image made with mkfs.fat and
// mtools, wrapped into a container by the core's container builder, and opened through
// the raw engine as the window opens it. Never linked into the program.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/testing/ScriptedPrompter.h"
#include "crypto_core/cipher/cipher_codes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace vesp::browser::testing {

// The build's program folder: $VESP_BINARY_DIR/bin, else the one beside the running program.
QString Bin();
// mkfs.fat and fsck.fat live in an sbin folder that a user's PATH may lack.
QString Tool(const QString& name);
// What a tool gave: its exit code (-1 when it did not start, crashed or ran out of time),
// its standard output and its standard error.
struct ToolRun {
  int exitCode = -1;
  QByteArray output;
  QByteArray errors;
};
// Runs a tool without a shell (mtools with MTOOLS_SKIP_CHECK, in the C.UTF-8 locale),
// bounded in time.
ToolRun RunTool(const QString& program, const QStringList& args);
// True when the tool exits with 0; both its outputs in *output, and logged when it fails.
bool Run(const QString& program, const QStringList& args, QByteArray* output = nullptr);
// True when every named tool can be found.
bool HaveTools(const QStringList& names);

// The password of the containers the tests make unless they name another.
inline const QByteArray kTestPassword = QByteArrayLiteral("pw");

struct WrapOptions {
  QByteArray password = kTestPassword;
  int32_t cipherCode = VESP_CIPHER_AES;
  bool tail = true;  // the random sectors after the volume
};

// Wraps a plain image into a new container file; false (with the builder's message
// logged) on failure.
bool WrapImage(const QString& image, const QString& container, const WrapOptions& options = {});
// The plain image back out of a container.
bool UnwrapImage(const QString& container, const QString& image,
                 const QByteArray& password = kTestPassword);

// An engine, a scripted prompter and a session over one container, opened as the
// "Öffne lokal" command opens it; closed again at destruction.
class TWrappedContainer {
 public:
  explicit TWrappedContainer(TTWLFlatEngine& engine);
  ~TWrappedContainer();
  TWrappedContainer(const TWrappedContainer&) = delete;
  TWrappedContainer& operator=(const TWrappedContainer&) = delete;

  // True when the container opened.
  bool Open(const QString& container, const QString& password = QString::fromLatin1(kTestPassword),
            bool readOnly = false);
  void Close();

  TTWLFlatEngine& engine;
  ScriptedPrompter prompter;
  LogBook log;
  TBrowserSession session;
  TFolderView& View() { return session.View(); }
};

// The raw engine from the build's program folder.
std::unique_ptr<TTWLFlatEngine> LoadRawEngine();

// The engine's ceiling for a transfer of bytes through an XTS container: the core's
// table-path XTS over that many bytes in 1 MiB blocks, with the container's own key, in
// seconds (-1 when the key slot does not open).
double TimeXtsTablePath(const QString& container, qint64 bytes, bool decrypt,
                        const QByteArray& password = kTestPassword);

}  // namespace vesp::browser::testing
