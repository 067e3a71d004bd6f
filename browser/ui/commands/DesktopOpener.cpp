/*
 * Finds xdg-open on the search path and runs it on the file through a QProcess whose standard
 * input and output go to the null device. When xdg-open is missing, it falls back to
 * QDesktopServices. Results of a started opener arrive later through the process's finished and
 * errorOccurred signals, which pass a German reason to failed and delete the process object.
 * CannotOpenCopyLine turns a path and such a reason into the HTML log line.
 */
#include "browser/ui/commands/DesktopOpener.h"

#include "browser/model/base/Texts.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace vesp::browser {

bool OpenWithDesktop(const QString& path,
                     const std::function<void(const QString& reason)>& failed) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    // Without xdg-open the desktop service decides at once: a true result counts as success, and
    // nothing is reported later.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return true;
    failed(QStringLiteral("Kein Programm zum Öffnen gefunden."));
    return false;
  }
  // Not owned by the window: a program the opener waits for keeps running when the
  // browser closes.
  auto* process = new QProcess;
  process->setProgram(opener);
  process->setArguments({path});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(
      process, &QProcess::finished, process,
      [process, failed](int code, QProcess::ExitStatus status) {
        // Exit code 3 gets its own text. Any other non-zero code, or an abnormal exit, gives the
        // generic text with the code, e.g. code 4 gives "Fehler (4)".
        if (status != QProcess::NormalExit || code != 0) {
          failed(
              code == 3
                  ? QStringLiteral("Für diesen Dateityp ist kein Programm eingerichtet.")
                  : QStringLiteral("Das Programm zum Öffnen meldet einen Fehler (%1).").arg(code));
        }
        process->deleteLater();
      });
  QObject::connect(
      process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError e) {
        // Only a failed start is handled here. Qt emits finished only for a process that did
        // start, so other errors are left to the finished handler, which also deletes the process.
        if (e != QProcess::FailedToStart) return;
        failed(QStringLiteral("Das Programm zum Öffnen konnte nicht gestartet werden."));
        process->deleteLater();
      });
  process->start();
  return true;
}

QString CannotOpenCopyLine(const QString& path, const QString& reason) {
  return QStringLiteral("Datei %1 wurde exportiert, konnte aber nicht geöffnet werden! %2")
      .arg(HtmlEscape(path), HtmlEscape(reason));
}

}  // namespace vesp::browser
