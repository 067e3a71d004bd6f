// The stand-in's socket side: listens on the device socket, takes connections from
// processes of its own user only, and answers their framed requests one after another,
// one thread per connection (at most kMaxConnections at once).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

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

  // Serves until stopFd becomes readable, then ends every connection, joins their threads
  // and removes the socket file.
  void Run(int stopFd);

 private:
  void Serve(int connection);
  void Accept();
  void RemoveSocketFile();

  std::string socketPath_;
  RequestHandler& handler_;
  int listenFd_ = -1;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::mutex lock_;
  std::condition_variable allEnded_;
  std::set<int> connections_;  // the open connections, each served by a thread of its own
};

}  // namespace vesp::driver
