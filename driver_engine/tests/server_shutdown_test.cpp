// The stand-in's server in this process, over a fake file layer that holds a request as
// long as the test wants: ending the server while that request runs waits for it, and the
// objects it uses outlive it. Also the closing of inherited descriptors without
// close_range, and the one way host files are read and written (a connection's table).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/inherited_descriptors.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using namespace protocol;

// A device that takes its time with writes: the write stays inside until released.
class SlowFiles final : public HostFiles {
 public:
  bool Exists(const std::string&) override { return true; }
  std::optional<uint64_t> Size(const std::string&) override { return 1 << 20; }
  std::optional<uint32_t> Read(const std::string&, uint64_t, uint8_t*, uint32_t length) override {
    return length;
  }
  std::optional<uint32_t> Write(const std::string&, uint64_t, const uint8_t*,
                                uint32_t length) override {
    std::unique_lock<std::mutex> guard(lock_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(20), [this] { return released_; });
    finished_ = true;
    return length;
  }

  bool WaitUntilInside() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return inside_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> guard(lock_);
    return finished_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool inside_ = false, released_ = false, finished_ = false;
};

TEST(ServerShutdown, WaitsForTheRequestThatIsStillRunning) {
  testing::TempEnvironment environment;
  std::filesystem::create_directories(environment.runtime());
  chmod(environment.runtime().c_str(), 0700);
  auto files = std::make_unique<SlowFiles>();
  auto mounts = std::make_unique<NoMountService>();
  auto handler = std::make_unique<RequestHandler>("", *files, *mounts);
  auto server = std::make_unique<DriverServer>(environment.socketPath(), *handler);
  ASSERT_TRUE(server->Listen());
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    server->Run(stop[0]);
    returned = true;
  });

  // An idle connection must not hold the end up either.
  DriverLink idle;
  ASSERT_TRUE(idle.Connect());
  std::atomic<bool> answered{false};
  std::thread client([&] {
    DriverLink link;
    if (!link.Connect()) return;
    FileRequest request{};
    request.operation = kOperationWrite;
    request.one = 1;
    request.length = 512;
    EncodeRecordPath("/held/by/the/slow/device", request.path);
    link.Send(kIoctlFile, request);
    answered = true;
  });
  ASSERT_TRUE(files->WaitUntilInside());
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  // The server has taken the stop once its socket is gone: no new connections meanwhile.
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::PathExists(environment.socketPath()); }));
  EXPECT_FALSE(returned) << "the server ended while a request was still running";
  files->Release();
  client.join();
  runner.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(files->finished());
  EXPECT_TRUE(answered);
  // What the request used goes away only now; a thread left behind would touch freed memory
  // (which the sanitizer build reports).
  server.reset();
  handler.reset();
  mounts.reset();
  files.reset();
  close(stop[0]);
  close(stop[1]);
}

// A file request is served only from a connection's own table of pinned files; the shared
// files answer it as failed, so no request reaches a path opened anew for it alone.
TEST(HostFilesOfTheStandIn, AreReadAndWrittenOnlyThroughAConnectionsTable) {
  testing::TempEnvironment environment;
  const std::string path = environment.Path("c.twly");
  testing::WriteAt(path, 0, std::string(1024, 'c'));
  RealHostFiles shared;
  NoMountService mounts;
  RequestHandler handler("", shared, mounts);
  auto requestOf = [&](uint32_t operation) {
    std::vector<uint8_t> record(sizeof(FileRequest), 0);
    FileRequest request{};
    request.operation = operation;
    request.one = 1;
    request.length = 16;
    std::memset(request.data, 'w', 16);
    EXPECT_TRUE(EncodeRecordPath(path, request.path));
    std::memcpy(record.data(), &request, sizeof request);
    return record;
  };
  std::vector<uint8_t> read = requestOf(kOperationRead);
  std::vector<uint8_t> write = requestOf(kOperationWrite);
  EXPECT_FALSE(handler.Handle(kIoctlFile, read).success);
  EXPECT_FALSE(handler.Handle(kIoctlFile, write).success);
  EXPECT_EQ(testing::ReadAt(path, 0, 16), std::string(16, 'c'));

  std::unique_ptr<HostFiles> connection = handler.FilesForConnection();
  ASSERT_NE(connection, nullptr);
  read = requestOf(kOperationRead);
  write = requestOf(kOperationWrite);
  EXPECT_TRUE(handler.Handle(kIoctlFile, read, connection.get()).success);
  EXPECT_TRUE(handler.Handle(kIoctlFile, write, connection.get()).success);
  EXPECT_EQ(testing::ReadAt(path, 0, 16), std::string(16, 'w'));
}

TEST(InheritedDescriptors, AreClosedOneByOneWithoutCloseRange) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int opened[] = {open("/dev/null", O_RDONLY), -1, -1};
    opened[1] = fcntl(opened[0], F_DUPFD, 200);
    opened[2] = fcntl(opened[0], F_DUPFD, 900);
    for (int fd : opened) {
      if (fd < 3) _exit(10);
    }
    CloseInheritedDescriptors(false);
    for (int fd : opened) {
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) _exit(11);
    }
    // The standard streams stay.
    _exit(fcntl(2, F_GETFD) == -1 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: set-up, 11: a descriptor stayed open, 12: stderr";
}

}  // namespace
}  // namespace vesp::driver
