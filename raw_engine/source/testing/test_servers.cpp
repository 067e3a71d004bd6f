/*
 * Starts and stops child processes for tests: web servers on loopback ports and one-shot programs,
 * all through Spawn, which puts each child in its own process group so Stop can signal the whole
 * group. Start writes a configuration into a private work directory, spawns the server, and polls
 * by connecting until it listens; the destructor stops it and deletes that directory. SimpleGet
 * speaks raw HTTP/1.1 for the scripted server's counters, and RunProgram captures a program's
 * stdout through a pipe.
 */
#include "raw_engine/source/testing/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace VespRawDetail::testing {

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("VESP_SOURCE_DIR");
  return dir != nullptr ? dir : VESP_DEFAULT_SOURCE_DIR;
}

// Binding port 0 lets the kernel pick a free loopback port; the socket is closed before the server
// binds it, so another process may take it first, which is why Start retries. Returns 0 on
// failure.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The argument array is built before fork so the child only redirects and execs. execv does not
// search PATH, so argv[0] must be a full path.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  // Both the parent (child pid) and a failed fork (-1) return here; only the child goes on.
  if (pid != 0) return pid;
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  // stdin is always /dev/null; stdout goes to stdoutFd when given, and stderr is appended to
  // logPath, or /dev/null when it is empty or cannot be opened.
  dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
  const int log =
      logPath.empty() ? devnull : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(log >= 0 ? log : devnull, 2);
  // Making the child its own group leader lets Stop reach any processes the server forks as well.
  setpgid(0, 0);
  execv(args[0], args.data());
  // 127 marks an exec failure; _exit skips the parent's duplicated stdio buffers and atexit
  // handlers.
  _exit(127);
}

// Sends SIGTERM to the group and the process, polls up to 100 times at 20 ms (about 2 s), then
// sends SIGKILL and waits without limit, so the child is always reaped. Pids of 0 or less are
// ignored.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// How long a server may take to listen: far more than a start takes on a busy or slow
// machine, and bounded. A server that ends (its port was taken) is given up on at once.
constexpr auto kStartWait = std::chrono::seconds(120);

bool WaitReachable(pid_t pid, int port) {
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end) {
    // A child that already exited, for example because its port was taken, ends the wait at once
    // instead of after kStartWait.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string NginxConfig(const std::string& work, const std::string& docroot, int port) {
  std::string c;
  // Foreground and single-process so the spawned pid is the server itself and Stop reaches it.
  c += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  if (geteuid() == 0) c += "user root;\n";
  c += "pid " + work + "/nginx.pid;\nerror_log " + work + "/error.log;\n";
  c += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
  // Every temporary directory goes into the work directory, so the server writes nothing outside
  // it.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + work + "/" + t + ";\n";
  }
  c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  c += "    location /files/ { alias " + docroot + "/; }\n";
  c += "    location /auth/ { alias " + docroot + "/; auth_basic \"t\"; auth_basic_user_file " +
       work + "/htpasswd; }\n";
  // The redirect flag answers with a 302 to /files/ plus the rest of the path.
  c += "    location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }\n  }\n}\n";
  return c;
}

std::string LighttpdConfig(const std::string& work, const std::string& docroot, int port) {
  std::string c;
  c += "server.document-root = \"" + docroot + "\"\n";
  c += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n";
  c += "server.errorlog = \"" + work + "/error.log\"\n";
  c += "server.modules = (\"mod_alias\", \"mod_auth\", \"mod_authn_file\", \"mod_redirect\")\n";
  c += "alias.url = (\"/files/\" => \"" + docroot + "/\", \"/auth/\" => \"" + docroot + "/\")\n";
  c += "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + work + "/users\"\n";
  c += "auth.require = (\"/auth/\" => (\"method\" => \"basic\", \"realm\" => \"t\", \"require\" => "
       "\"valid-user\"))\n";
  c += "url.redirect = (\"^/moved/(.*)$\" => \"/files/$1\")\n";
  return c;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty; mkdtemp replaces the six X's and creates the
  // directory with mode 0700.
  std::string tmpl =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/vesp-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    // A constructor cannot report failure here, so the test aborts.
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

TestServer::~TestServer() {
  Stop(pid_);
  if (!workdir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
}

std::unique_ptr<TestServer> TestServer::Start(ServerKind kind, const std::string& docroot) {
  std::unique_ptr<TestServer> server(new TestServer());
  // The work directory is always under /tmp, regardless of TMPDIR.
  char tmpl[] = "/tmp/vesp-srv-XXXXXX";
  // Every early nullptr return destroys server, whose destructor stops any spawned pid and removes
  // the work directory.
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  server->workdir_ = tmpl;
  const std::string work = server->workdir_;
  const std::string log = work + "/stderr.log";

  if (kind == ServerKind::kScripted) {
    int pipeFds[2];
    // Only the dup2 copy of the write end, as the child's stdout, survives exec; closing the
    // parent's copy lets read see EOF if the script dies.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    server->pid_ = Spawn(
        {"/usr/bin/python3", SourceDir() + "/raw_engine/source/testing/scripted_http.py", docroot},
        pipeFds[1], log);
    close(pipeFds[1]);
    std::string line;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int waitMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait).count());
    // Reads until a newline arrives, EOF, or a poll that waits kStartWait without data; the script
    // is expected to print "PORT <n>" first.
    while (line.find('\n') == std::string::npos && poll(&p, 1, waitMs) == 1) {
      char buf[64];
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &server->port_) != 1 ||
        !WaitReachable(server->pid_, server->port_)) {
      std::fprintf(stderr, "scripted server did not start\n");
      return nullptr;
    }
    return server;
  }

  // Up to five attempts, each with a fresh port and configuration rewritten for it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreePort();
    if (port == 0) continue;
    std::vector<std::string> argv;
    if (kind == ServerKind::kNginx) {
      WriteFile(work + "/htpasswd", "alice:{PLAIN}s3cret\n");
      WriteFile(work + "/nginx.conf", NginxConfig(work, docroot, port));
      argv = {"/usr/sbin/nginx", "-p", work, "-c", work + "/nginx.conf"};
    } else if (kind == ServerKind::kLighttpd) {
      WriteFile(work + "/users", "alice:s3cret\n");
      WriteFile(work + "/lighttpd.conf", LighttpdConfig(work, docroot, port));
      argv = {"/usr/sbin/lighttpd", "-D", "-f", work + "/lighttpd.conf"};
    } else {
      argv = {"/usr/bin/python3", "-m",        "http.server", std::to_string(port),
              "--bind",           "127.0.0.1", "--directory", docroot};
    }
    server->pid_ = Spawn(argv, -1, log);
    if (WaitReachable(server->pid_, port)) {
      server->port_ = port;
      return server;
    }
    // Stops the failed child before the next attempt so it cannot hold a port or write to the log.
    Stop(server->pid_);
    server->pid_ = -1;
  }
  std::fprintf(stderr, "test server did not start, see %s\n", log.c_str());
  return nullptr;
}

bool SimpleGet(int port, const std::string& path, std::string& body) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return false;
  }
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  // Stops once at least 1 MiB is read, on EOF, or after 10 s without data.
  while (answer.size() < (1u << 20) && poll(&p, 1, 10000) == 1) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t split = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return false;
  // Body holds the raw bytes after the headers, with no transfer decoding, and is set even for a
  // non-200 answer.
  body = answer.substr(split + 4);
  // In "HTTP/1.1 200 OK" the status code sits at offsets 9 to 11.
  return answer.compare(9, 3, "200") == 0;
}

bool TestServer::Stats(long& gets, long& heads) const {
  std::string body;
  // Expects a body of two whitespace-separated integers, GET count then HEAD count.
  return SimpleGet(port_, "/__stats", body) &&
         std::sscanf(body.c_str(), "%ld %ld", &gets, &heads) == 2;
}

bool TestServer::ResetStats() const {
  std::string body;
  return SimpleGet(port_, "/__reset", body);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  // Only stdout is captured; Spawn sends stderr to /dev/null because no log path is given.
  const pid_t pid = Spawn(argv, output != nullptr ? pipeFds[1] : -1, "");
  if (output != nullptr) {
    // The parent's write end must be closed or read would never see EOF.
    close(pipeFds[1]);
    output->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal yields -1, like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace VespRawDetail::testing
