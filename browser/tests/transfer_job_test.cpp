// The job pattern: start and finish on the window thread, work on a worker, synchronised
// calls that run on the window thread, a second start that does nothing, and failures
// in the work step that end in an error line.
#include "browser/model/transfers/TransferJob.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace vesp::browser;

// Each job is built from four steps, in this order: a start step returning whether to go on, a
// work step, a finishing step and an error-line sink.
class TransferJobTest : public QObject {
  Q_OBJECT
 private slots:
  void workRunsOnAWorkerAndReportsOnTheWindowThread() {
    QThread* window = QThread::currentThread();
    // The worker may finish only after the test has seen the synchronised call, so Running() can
    // be checked while it is still true. The loop also caps the wait at about five seconds.
    std::atomic<bool> release{false};
    QThread* workThread = nullptr;
    QThread* syncThread = nullptr;
    int starts = 0, finishes = 0;
    // The pointer is declared before the job is built so that the work lambda, which captures it
    // by reference, can call Synchronize on the job.
    std::unique_ptr<TTransferJob> job;
    job = std::make_unique<TTransferJob>(
        TTransferJob::Steps{[&] {
                              ++starts;
                              return true;
                            },
                            [&] {
                              workThread = QThread::currentThread();
                              // Synchronize hands the call to the window thread. It completes only
                              // because QTRY_VERIFY_WITH_TIMEOUT processes that thread's events
                              // while it waits.
                              job->Synchronize([&] { syncThread = QThread::currentThread(); });
                              for (int i = 0; i < 5000 && !release; ++i) QThread::msleep(1);
                            },
                            [&] { ++finishes; }, [](const QString&) {}});
    job->Start();
    QVERIFY(job->Running());
    // Starting again while the job is running does not call the start step again, so starts stays
    // 1.
    job->Start();  // a second instance never runs
    QCOMPARE(starts, 1);
    QTRY_VERIFY_WITH_TIMEOUT(syncThread != nullptr, 10000);
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(!job->Running(), 10000);
    QCOMPARE(finishes, 1);
    QVERIFY(workThread != window);
    QCOMPARE(syncThread, window);
  }

  // Posted calls run on the window thread, in order with the synchronised ones, all
  // before the finishing step, while the worker goes on without waiting for them.
  void postedCallsRunInOrderBeforeTheEnd() {
    QThread* window = QThread::currentThread();
    std::vector<int> order;
    bool allOnWindow = true;
    std::atomic<bool> workerWentOn{false};
    std::unique_ptr<TTransferJob> job;
    job = std::make_unique<TTransferJob>(
        TTransferJob::Steps{[] { return true; },
                            [&] {
                              for (int i = 0; i < 50; ++i) {
                                // Post does not wait. workerWentOn is set right after 50 posts,
                                // while none of them need to have run yet.
                                job->Post([&, i] {
                                  allOnWindow = allOnWindow && QThread::currentThread() == window;
                                  order.push_back(i);
                                });
                              }
                              workerWentOn = true;
                              // The synchronised call must run after all earlier posts, giving 50
                              // after 0..49. The post that follows it gives 51.
                              job->Synchronize([&] { order.push_back(50); });
                              job->Post([&] { order.push_back(51); });
                            },
                            [&] { order.push_back(-1); }, [](const QString&) {}});
    job->Start();
    QTRY_VERIFY_WITH_TIMEOUT(!job->Running(), 10000);
    QVERIFY(workerWentOn);
    QVERIFY(allOnWindow);
    std::vector<int> want;
    // The expected order is 0..51 followed by the finishing step's -1, so every posted call runs
    // before the end.
    for (int i = 0; i <= 51; ++i) want.push_back(i);
    want.push_back(-1);
    QCOMPARE(order, want);
  }

  void declinedStartSkipsTheWork() {
    bool worked = false;
    int finishes = 0;
    TTransferJob job(
        {[] { return false; }, [&] { worked = true; }, [&] { ++finishes; }, [](const QString&) {}});
    job.Start();
    QVERIFY(!job.Running());
    QCOMPARE(finishes, 1);
    QVERIFY(!worked);
  }

  void failuresInTheWorkStepBecomeErrorLines() {
    QStringList errors;
    int finishes = 0;
    // An exception thrown by the work step is caught. Its message is prefixed with "Unerwarteter
    // Fehler: " and passed to the error sink, and the job still finishes.
    TTransferJob job({[] { return true; }, [] { throw std::runtime_error("kaputt"); },
                      [&] { ++finishes; }, [&](const QString& line) { errors << line; }});
    job.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!job.Running(), 10000);
    QCOMPARE(finishes, 1);
    QCOMPARE(errors, QStringList{"Unerwarteter Fehler: kaputt"});
  }

  void teardownReleasesAWaitingWorker() {
    std::atomic<bool> refused{false};
    // The first job is only a placeholder. raw is captured by reference and pointed at the real
    // job before Start, so the worker reads the right pointer.
    auto job = std::make_unique<TTransferJob>(TTransferJob::Steps{});
    TTransferJob* raw = job.get();
    job = std::make_unique<TTransferJob>(TTransferJob::Steps{[] { return true; },
                                                             [&raw, &refused] {
                                                               // The window thread never runs the
                                                               // call: it is busy destroying the
                                                               // job.
                                                               for (int i = 0;
                                                                    i < 10000 && !refused; ++i) {
                                                                 // Synchronize returns false once the job is being
                                                                 // destroyed. That ends the loop and lets the worker
                                                                 // return instead of waiting forever.
                                                                 if (!raw->Synchronize([] {}))
                                                                   refused = true;
                                                               }
                                                             },
                                                             [] {}, [](const QString&) {}});
    raw = job.get();
    job->Start();
    // The pause lets the worker reach Synchronize. The window thread then destroys the job without
    // processing events, so the call never runs.
    QThread::msleep(20);
    job.reset();  // must not hang
    QVERIFY(refused);
  }
};

QTEST_MAIN(TransferJobTest)
#include "transfer_job_test.moc"
