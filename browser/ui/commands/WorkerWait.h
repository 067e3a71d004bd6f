// Runs a piece of work on a worker thread while the window thread keeps handling its events,
// and returns once the work has ended: the one home of the window's "wait for a worker".
#pragma once

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

namespace vesp::browser {

// flags: ExcludeUserInputEvents while the window is busy and offers no way to stop; all
// events when a modal box of the caller's own offers one.
inline void WaitForWorker(const std::function<void()>& work,
                          QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(20);
  if (!done) loop.exec(flags);
  worker.join();
}

}  // namespace vesp::browser
