// The stand-in's socket side: listens on the device socket, takes connections from
// processes of its own user only, and answers their framed requests one after another,
// one thread per connection (at most kMaxConnections at once).
#pragma once

#include <sys/types.h>

#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_engine/driver/request_handler.h"

namespace vesp::driver {

class DriverServer {
 public:
  static constexpr size_t kMaxConnections = 32;

  DriverServer(std::string socketPath, RequestHandler& handler);
  ~DriverServer();
  DriverServer(const DriverServer&) = delete;
  DriverServer& operator=(const DriverServer&) = delete;

  // Binds the socket (mode 0600). False when another driver answers on it already or it
  // cannot be made; a stale socket file is replaced.
  bool Listen();

  // Serves until stopFd becomes readable, then removes the socket file, ends every
  // connection and joins their threads: a request still running (a slow device, a slow
  // sync) finishes before Run returns, so nothing it uses goes away under it.
  void Run(int stopFd);

  // Answers the framed requests on one connected socket until it ends, then closes it:
  // what Run gives each accepted connection a thread of its own for. A socket connected
  // elsewhere (one end of a socket pair) is served alike.
  void Serve(int connection);

 private:
  void Accept();
  void RemoveSocketFile();
  // Joins the threads whose connections have ended.
  void JoinEnded();

  std::string socketPath_;
  RequestHandler& handler_;
  int listenFd_ = -1;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::mutex lock_;
  std::set<int> connections_;           // the open connections, each served by a thread of its own
  std::list<std::thread> threads_;      // every connection thread not joined yet
  std::vector<std::thread::id> ended_;  // threads that are past their last use of the server
};

}  // namespace vesp::driver
