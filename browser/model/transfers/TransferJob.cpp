#include "browser/model/transfers/TransferJob.h"

#include <QThread>

#include <exception>

namespace vesp::browser {

QString UnexpectedJobFailure(const QString& what) {
  return QStringLiteral("Unerwarteter Fehler: %1").arg(what);
}

TTransferJob::TTransferJob(Steps steps, QObject* parent)
    : QObject(parent), steps_(std::move(steps)) {}

TTransferJob::~TTransferJob() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    tearingDown_ = true;
  }
  answered_.notify_all();
  if (worker_) {
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
  }
}

void TTransferJob::Start() {
  if (running_) return;
  running_ = true;
  bool accepted = false;
  try {
    accepted = steps_.start && steps_.start();
  } catch (const std::exception& e) {
    if (steps_.failure) steps_.failure(UnexpectedJobFailure(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    if (steps_.failure) steps_.failure(UnexpectedJobFailure(QStringLiteral("unbekannt")));
  }
  if (!accepted) {
    Finished();
    return;
  }
  worker_ = QThread::create([this] {
    try {
      if (steps_.execute) steps_.execute();
    } catch (const std::exception& e) {
      if (steps_.failure) steps_.failure(UnexpectedJobFailure(QString::fromLocal8Bit(e.what())));
    } catch (...) {
      if (steps_.failure) steps_.failure(UnexpectedJobFailure(QStringLiteral("unbekannt")));
    }
  });
  connect(
      worker_, &QThread::finished, this,
      [this] {
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
        Finished();
      },
      Qt::QueuedConnection);
  worker_->start();
}

void TTransferJob::Finished() {
  try {
    if (steps_.terminate) steps_.terminate();
  } catch (...) {
    // The finishing step only resets what the window shows; the job still ends.
  }
  running_ = false;
}

bool TTransferJob::Synchronize(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> guard(lock_);
  if (tearingDown_) return false;
  const uint64_t ticket = ++asked_;
  QMetaObject::invokeMethod(
      this,
      [this, fn, ticket] {
        {
          std::lock_guard<std::mutex> g(lock_);
          if (tearingDown_) return;
        }
        try {
          fn();
        } catch (...) {
          // A failing status update must not leave the worker waiting.
        }
        {
          std::lock_guard<std::mutex> g(lock_);
          done_ = ticket;
        }
        answered_.notify_all();
      },
      Qt::QueuedConnection);
  answered_.wait(guard, [&] { return done_ >= ticket || tearingDown_; });
  return done_ >= ticket;
}

void TTransferJob::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (tearingDown_) return;
  }
  // Queued to this object like the end of the worker: it runs in the order posted, and
  // an object torn down drops what was not run yet.
  QMetaObject::invokeMethod(
      this,
      [this, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> g(lock_);
          if (tearingDown_) return;
        }
        try {
          fn();
        } catch (...) {
          // As for a synchronised call: the job goes on.
        }
      },
      Qt::QueuedConnection);
}

}  // namespace vesp::browser
