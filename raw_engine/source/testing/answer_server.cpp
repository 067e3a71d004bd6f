/*
 * Runs a loopback HTTP server on a background thread. Loop polls the listening socket every 50 ms
 * so that the destructor's stop_ is seen, serves one connection at a time, and closes each one
 * after its answer. Serve reads the request head, then takes the next scripted answer and whether
 * to pace it under lock_. Send writes the answer whole or in paced pieces. The script, the counter
 * and the pace settings are shared with the test thread through lock_.
 */
#include "raw_engine/source/testing/answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace VespRawDetail::testing {

namespace {

// A script holds no more answers than a transport's tests or the fuzz target ask for.
constexpr size_t kMostAnswers = 16;

}  // namespace

AnswerServer::AnswerServer() {
  // The address keeps port 0, so bind picks a free port and getsockname reads it back.
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_, 16) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // On failure port_ stays 0 and no thread starts.
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

AnswerServer::~AnswerServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
}

void AnswerServer::SetAnswers(std::vector<std::string> answers) {
  std::lock_guard<std::mutex> guard(lock_);
  answers_ = std::move(answers);
  next_ = 0;
}

void AnswerServer::SetPace(size_t firstPaced, size_t bytes, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> guard(lock_);
  firstPaced_ = firstPaced;
  // At least one byte goes out per piece, so the paced send loop always advances.
  pacedBytes_ = std::max<size_t>(bytes, 1);
  pause_ = pause;
}

size_t AnswerServer::Served() const {
  std::lock_guard<std::mutex> guard(lock_);
  return next_;
}

std::vector<std::string> AnswerServer::SplitAnswers(const std::string& script) {
  const std::string_view separator(kSeparator);
  std::string_view rest(script);
  std::vector<std::string> answers;
  // At most kMostAnswers answers are kept; any text after the sixteenth is dropped.
  while (answers.size() < kMostAnswers) {
    const size_t at = rest.find(separator);
    // With npos, substr takes the rest, so the text after the last separator is the last answer,
    // and an empty script yields one empty answer.
    answers.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + separator.size());
  }
  return answers;
}

void AnswerServer::Loop() {
  while (!stop_) {
    pollfd ready{listen_, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1) continue;
    const int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    Serve(connection);
    close(connection);
  }
}

// Reads the request head (bounded), then sends the next answer.
void AnswerServer::Serve(int connection) {
  std::string request;
  char buffer[2048];
  // At most 16 reads, each waiting at most one second, bound the head; if no blank line arrives by
  // then, the answer is sent anyway.
  for (int reads = 0; reads < 16 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1) return;
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, size_t(n));
  }
  std::string answer;
  bool paced = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    paced = next_ >= firstPaced_;
    if (next_ < answers_.size()) answer = answers_[next_];
    // next_ also advances past the end of the script, so Served counts requests that get an empty
    // answer; that answer sends nothing before the shutdown.
    ++next_;
  }
  // Half-closing lets the client see the end of the answer as end of stream before Loop closes the
  // socket.
  if (Send(connection, answer, paced)) shutdown(connection, SHUT_WR);
}

// False when the client went away or the server is stopping.
bool AnswerServer::Send(int connection, const std::string& answer, bool paced) {
  size_t step = answer.size();
  std::chrono::milliseconds pause{0};
  if (paced) {
    std::lock_guard<std::mutex> guard(lock_);
    step = pacedBytes_;
    pause = pause_;
  }
  for (size_t sent = 0; sent < answer.size();) {
    if (stop_) return false;
    const size_t piece = std::min(step, answer.size() - sent);
    // MSG_NOSIGNAL turns a write to a closed client into an error return instead of SIGPIPE.
    const ssize_t n = send(connection, answer.data() + sent, piece, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
    if (!paced || sent == answer.size()) continue;
    // The pause ends early when the client closes its side (it gave up on the answer).
    pollfd gone{connection, POLLIN | POLLRDHUP, 0};
    if (poll(&gone, 1, static_cast<int>(pause.count())) == 1) return false;
  }
  return true;
}

}  // namespace VespRawDetail::testing
