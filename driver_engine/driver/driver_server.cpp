#include "driver_engine/driver/driver_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/frame_io.h"

namespace vesp::driver {

using namespace protocol;

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a process answers on the socket already.
bool SomeoneListens(const sockaddr_un& address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return answered;
}

}  // namespace

DriverServer::DriverServer(std::string socketPath, RequestHandler& handler)
    : socketPath_(std::move(socketPath)), handler_(handler) {}

DriverServer::~DriverServer() {
  if (listenFd_ >= 0) {
    close(listenFd_);
    RemoveSocketFile();
  }
}

bool DriverServer::Listen() {
  sockaddr_un address{};
  if (!FillAddress(socketPath_, address)) return false;
  struct stat existing {};
  if (lstat(socketPath_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || SomeoneListens(address)) return false;
    unlink(socketPath_.c_str());
  }
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return false;
  mode_t previous = umask(0177);
  bool bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(previous);
  struct stat made {};
  if (!bound || chmod(socketPath_.c_str(), 0600) != 0 || lstat(socketPath_.c_str(), &made) != 0 ||
      listen(listenFd_, 16) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  socketDevice_ = made.st_dev;
  socketInode_ = made.st_ino;
  return true;
}

void DriverServer::RemoveSocketFile() {
  // Only the socket this server made: a later driver may own the name by now.
  struct stat current {};
  if (lstat(socketPath_.c_str(), &current) == 0 && current.st_dev == socketDevice_ &&
      current.st_ino == socketInode_) {
    unlink(socketPath_.c_str());
  }
}

void DriverServer::Run(int stopFd) {
  if (listenFd_ < 0) return;
  for (;;) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    if ((entries[0].revents & POLLIN) != 0) Accept();
  }
  close(listenFd_);
  listenFd_ = -1;
  RemoveSocketFile();
  std::list<std::thread> running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A shut-down connection ends its thread as soon as its current request is done.
    for (int connection : connections_) shutdown(connection, SHUT_RDWR);
    running.swap(threads_);
    ended_.clear();
  }
  for (std::thread& thread : running) thread.join();
}

void DriverServer::JoinEnded() {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::thread::id id : ended_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          done.splice(done.end(), threads_, it);
          break;
        }
      }
    }
    ended_.clear();
  }
  for (std::thread& thread : done) thread.join();
}

void DriverServer::Accept() {
  JoinEnded();
  int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    // Out of descriptors: the pending connection stays readable, so wait a little rather
    // than spin.
    if (errno == EMFILE || errno == ENFILE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  // Only processes of the driver's own user may use it: their requests carry passwords
  // and reach that user's files.
  std::lock_guard<std::mutex> guard(lock_);
  if (!PeerIsTrusted(connection, false) || connections_.size() >= kMaxConnections) {
    close(connection);
    return;
  }
  try {
    threads_.emplace_back([this, connection] { Serve(connection); });
  } catch (...) {
    close(connection);
    return;
  }
  connections_.insert(connection);
}

namespace {

// The receive buffer of one connection: requests carry passwords, so it is reserved once at
// its largest (never moved, so no copy is left behind), locked against paging where the
// system allows, and wiped on every way out, also when a frame is cut short.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::vector<uint8_t>& bytes) : bytes_(bytes) {
    bytes_.reserve(kMaxFrameInput);
    // A refused lock leaves the buffer usable, only pageable. It is never unlocked: the
    // pages it shares with the heap may hold another connection's locked buffer.
    (void)mlock(bytes_.data(), bytes_.capacity());
  }
  ~ReceiveBuffer() { Wipe(); }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  void Wipe() {
    bytes_.resize(bytes_.capacity());
    explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

void DriverServer::Serve(int connection) {
  std::vector<uint8_t> record;
  ReceiveBuffer wiped(record);
  // The files this connection names stay open until it ends (driver/pinned_files.h).
  std::unique_ptr<HostFiles> files;
  bool serving = true;
  try {
    files = handler_.FilesForConnection();
  } catch (...) {
    serving = false;  // never served from files shared with other connections instead
  }
  while (serving) {
    RequestHead head{};
    // Wait for the next request as long as the connection may idle, then for the rest of
    // the frame within the frame time-out.
    pollfd entry{connection, POLLIN, 0};
    int ready = poll(&entry, 1, kDriverIdleTimeoutMs);
    if (ready <= 0 && !(ready < 0 && errno == EINTR)) break;
    if (ready < 0) continue;
    // A request may bring the file it names, opened by the engine (at most one a frame).
    platform::UniqueFd passed;
    if (!ReceiveAllTaking(connection, &head, sizeof head, kDriverFrameTimeoutMs, passed)) break;
    if (head.inputLength > kMaxFrameInput) break;
    record.assign(head.inputLength, 0);
    if (!ReceiveAllTaking(connection, record.data(), record.size(), kDriverFrameTimeoutMs,
                          passed)) {
      break;
    }
    Answer answer = handler_.Handle(head.controlCode, record, files.get(), std::move(passed));
    if (!answer.success) answer.bytesReturned = 0;
    if (answer.bytesReturned > record.size()) answer.bytesReturned = 0;
    AnswerHead reply{answer.success ? 1u : 0u, answer.bytesReturned};
    bool sent = SendAll(connection, &reply, sizeof reply, kDriverFrameTimeoutMs) &&
                SendAll(connection, record.data(), answer.bytesReturned, kDriverFrameTimeoutMs);
    wiped.Wipe();
    if (!sent) break;
  }
  // Also a frame cut short leaves nothing behind.
  wiped.Wipe();
  files.reset();
  // Closed under the lock, so that its number is not handed out again while it is still in
  // the set; the thread touches nothing of the server after this.
  std::lock_guard<std::mutex> guard(lock_);
  connections_.erase(connection);
  close(connection);
  ended_.push_back(std::this_thread::get_id());
}

}  // namespace vesp::driver
