// Waits of the browser's tests for a helper program they start (a loopback server, a tool):
// bounded by the helper saying it is ready, not by a guess of how long that takes.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>

namespace vesp::browser::testing {

// How long a helper may take to start and say it is ready, or a tool to run to its end:
// far more than either takes on a busy or a slow machine, and still bounded, so that one that
// never gets there fails its test instead of hanging it.
inline constexpr int kHelperWaitMs = 120000;

// The first line a started helper prints (a server prints its port once it listens), without
// its line end; empty when the helper does not start, ends first or stays silent.
inline QByteArray FirstLine(QProcess& process, int waitMs = kHelperWaitMs) {
  const QDeadlineTimer deadline(waitMs);
  if (!process.waitForStarted(static_cast<int>(deadline.remainingTime()))) return {};
  while (!process.canReadLine()) {
    if (process.state() == QProcess::NotRunning || deadline.hasExpired()) return {};
    process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  }
  return process.readLine().trimmed();
}

// Ends a helper started for a test and waits for it, so that it never outlives the test.
inline void EndHelper(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(kHelperWaitMs);
}

}  // namespace vesp::browser::testing
