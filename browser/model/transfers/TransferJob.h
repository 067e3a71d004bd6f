// A worker-thread job of the main window: the start step on the window thread, the work
// step once on a worker thread, the finishing step back on the window thread. The work
// step reports through synchronised calls, which run on the window thread while the
// worker waits, or posted ones, which it does not wait for; once the job is being torn
// down they are skipped.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace vesp::browser {

class TTransferJob : public QObject {
 public:
  struct Steps {
    std::function<bool()> start;      // false: the job declines, no work is done
    std::function<void()> execute;    // on the worker thread
    std::function<void()> terminate;  // on the window thread, also after a decline
    // Where the work step's unexpected failures go (the job's error list).
    std::function<void(const QString& line)> failure;
  };

  explicit TTransferJob(Steps steps, QObject* parent = nullptr);
  ~TTransferJob() override;
  TTransferJob(const TTransferJob&) = delete;
  TTransferJob& operator=(const TTransferJob&) = delete;

  // A second start while the worker runs does nothing.
  void Start();
  bool Running() const { return running_; }

  // From the work step: runs fn on the window thread and waits for it. False (and fn not
  // run) once the job is being torn down; the work step then stops.
  bool Synchronize(const std::function<void()>& fn);
  // From the work step: runs fn on the window thread without waiting for it, after the
  // calls made before it and before the finishing step. Skipped once the job is being
  // torn down.
  void Post(std::function<void()> fn);

 private:
  void Finished();

  Steps steps_;
  bool running_ = false;
  QThread* worker_ = nullptr;
  std::mutex lock_;
  std::condition_variable answered_;
  bool tearingDown_ = false;
  uint64_t asked_ = 0, done_ = 0;
};

// The line a work step's unexpected failure leaves in the error list.
QString UnexpectedJobFailure(const QString& what);

}  // namespace vesp::browser
