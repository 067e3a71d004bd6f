// A web server of the test's own on 127.0.0.1: every connection gets the next answer of a
// script, byte for byte as written there (malformed ones included), and is closed. It can
// send answers a few bytes at a time, as a server that trickles does. Used by the curl
// transport's tests and its fuzz target; every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VespRawDetail::testing {

class AnswerServer {
 public:
  // Listens at once; Port() is 0 when it could not.
  AnswerServer();
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answers to the next requests, in order; a request after the last gets none.
  void SetAnswers(std::vector<std::string> answers);
  // From answer `firstPaced` on, answers go out `bytes` at a time with `pause` between.
  void SetPace(size_t firstPaced, size_t bytes, std::chrono::milliseconds pause);
  // Requests answered (or being answered) since the last SetAnswers.
  size_t Served() const;

  // The input of the curl transport's fuzz target: answers separated by this line.
  static constexpr const char* kSeparator = "--next--\r\n";
  static std::vector<std::string> SplitAnswers(const std::string& script);

 private:
  void Loop();
  void Serve(int connection);
  bool Send(int connection, const std::string& answer, bool paced);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  size_t firstPaced_ = SIZE_MAX;
  size_t pacedBytes_ = 0;
  std::chrono::milliseconds pause_{0};
};

}  // namespace VespRawDetail::testing
