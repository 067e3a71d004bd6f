// HTTP through the real transport: libcurl parses a server's answer taken from the input
// and hands its header lines and body to the transport's callbacks, which feed the answer
// checks; a HEAD request, then ranged reads.
//
// What it reaches: CurlTransport's HEAD (status, length), GetRange with its header and
// write callbacks (status lines of every answer in a redirect chain, Content-Range, bodies
// in pieces and longer than asked), the refusal paths that reset the handle, and the
// reuse of one handle across reads. The server is a thread of this process on a loopback
// port that answers every request with the input's next answer and closes the connection.
// It is also every request's proxy, so that a redirect the input names elsewhere comes
// back to it as well: nothing leaves the machine.
//
// Input: answers separated by the line "--next--\r\n"; the first answers the HEAD request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_engine/source/curl_transport.h"
#include "raw_engine/source/http_address.h"

namespace {

using namespace VespRawDetail;

constexpr std::string_view kSeparator = "--next--\r\n";

// Answers connections on a loopback port, one answer per request, in input order.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }

  void SetAnswers(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_ = std::move(answers);
    next_ = 0;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd ready{listen_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      Serve(connection);
      close(connection);
    }
  }

  // Reads the request head (bounded), then sends the next answer whole.
  void Serve(int connection) {
    std::string request;
    char buffer[2048];
    for (int reads = 0; reads < 16 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
      pollfd ready{connection, POLLIN, 0};
      if (poll(&ready, 1, 1000) != 1) return;
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, size_t(n));
    }
    std::string answer;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (next_ < answers_.size()) answer = answers_[next_++];
    }
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    shutdown(connection, SHUT_WR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

std::vector<std::string> SplitAnswers(std::string_view input) {
  std::vector<std::string> answers;
  while (answers.size() < 16) {
    const size_t at = input.find(kSeparator);
    answers.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  return answers;
}

LoopbackServer& Server() {
  static LoopbackServer server;
  if (server.port() == 0) __builtin_trap();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LoopbackServer& server = Server();
  server.SetAnswers(SplitAnswers(std::string_view(reinterpret_cast<const char*>(data), size)));
  HttpAddress address;
  SplitHttpAddress("http://127.0.0.1:" + std::to_string(server.port()) + "/drive.vsp", address);
  std::unique_ptr<CurlTransport> transport = CurlTransport::Create(address);
  if (!transport) return 0;
  transport->Head();
  std::vector<uint8_t> target(4096);
  static constexpr uint64_t kOffsets[] = {0, 512, 0, 4096};
  for (uint64_t offset : kOffsets) {
    const HttpRangeResult result = transport->GetRange(offset, target.size(), target.data());
    if (result.ok && result.received > target.size()) __builtin_trap();
  }
  return 0;
}
