// twl_link_swapper FILE TARGET N: what a second user who can change FILE's folder would do
// to an operation that works on FILE. It watches FILE, and after its N-th close (at once for
// N = 0) puts a link to TARGET in its place: the link is made beside FILE and renamed over
// it, so the name is never missing. Prints "ready" once it watches and "swapped" when the
// link is in place; gives up after 20 s. Run by the tests as another user (setpriv).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kGiveUpMs = 20000;

bool PutLinkInPlace(const std::string& file, const char* target) {
  const std::string beside = file + ".swap";
  unlink(beside.c_str());
  return symlink(target, beside.c_str()) == 0 && rename(beside.c_str(), file.c_str()) == 0;
}

// Counts close events until the n-th; false when the time runs out first.
bool WaitForCloses(int watch, long wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
  long closes = 0;
  alignas(inotify_event) char events[4096];
  while (closes < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{watch, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = read(watch, events, sizeof events);
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) ++closes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE TARGET N\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const long wanted = std::strtol(argv[3], nullptr, 10);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, file.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    std::perror("inotify");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (!WaitForCloses(watch, wanted)) return 3;
  if (!PutLinkInPlace(file, argv[2])) {
    std::perror("swap");
    return 1;
  }
  std::printf("swapped\n");
  std::fflush(stdout);
  return 0;
}
