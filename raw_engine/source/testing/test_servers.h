// Web servers for tests, started by the test on 127.0.0.1 and stopped when the object
// goes: nginx and lighttpd with a configuration written here (Basic auth under /auth/,
// a redirect /moved/ -> /files/), Python's http.server (which ignores ranges) and the
// scripted server of scripted_http.py. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace VespRawDetail::testing {

enum class ServerKind { kNginx, kLighttpd, kPythonHttpServer, kScripted };

class TestServer {
 public:
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Serves the files of `docroot`. For nginx and lighttpd they appear under /files/,
  // /auth/ (user "alice", password "s3cret") and /moved/ (redirected to /files/);
  // python's server serves them at /; the scripted server under /<mode>/.
  // Null (with a message on stderr) when the server could not be started.
  static std::unique_ptr<TestServer> Start(ServerKind kind, const std::string& docroot);

  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripted server only: GET and HEAD requests served since the last reset.
  bool Stats(long& gets, long& heads) const;
  bool ResetStats() const;

 private:
  TestServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string workdir_;
};

// A private temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a program without a shell; returns its exit status (-1 when it could not run).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Fetches `url` with a plain GET over a loopback socket (no libcurl), for server stats.
bool SimpleGet(int port, const std::string& path, std::string& body);

}  // namespace VespRawDetail::testing
