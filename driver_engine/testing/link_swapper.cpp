// twl_link_swapper FILE TARGET N: what a second user who can change FILE's folder would do
// to an operation that works on FILE. It watches FILE, and after its N-th close (at once for
// N = 0) puts a link to TARGET in its place: the link is made beside FILE and renamed over
// it, so the name is never missing. Prints "ready" once it watches and "swapped" when the
// link is in place. Anything on its standard input (or its end) asks whether the swap is done:
// the closes seen until then are counted first, then it prints "swapped" or "unswapped" and
// ends, so the asker learns what happened before it asked however late the answer comes.
// Gives up after two minutes. Run by the tests as another user (setpriv).
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kGiveUpMs = 120000;

bool PutLinkInPlace(const std::string& file, const char* target) {
  const std::string beside = file + ".swap";
  unlink(beside.c_str());
  return symlink(target, beside.c_str()) == 0 && rename(beside.c_str(), file.c_str()) == 0;
}

enum class Wait { kClosesSeen, kAsked, kTimeUp };

// Counts close events until the n-th. A question on standard input ends the wait too, once
// the closes that came before it are counted.
Wait WaitForCloses(int watch, long wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
  long closes = 0;
  alignas(inotify_event) char events[4096];
  while (closes < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimeUp;
    pollfd entries[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(entries, 2, static_cast<int>(left.count())) <= 0) continue;
    if ((entries[0].revents & POLLIN) == 0) {
      if (entries[1].revents != 0) return Wait::kAsked;
      continue;
    }
    // The question may have come with closes still queued: they count first, and the
    // question is seen again on the next round.
    const ssize_t got = read(watch, events, sizeof events);
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) ++closes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return Wait::kClosesSeen;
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
  switch (WaitForCloses(watch, wanted)) {
    case Wait::kClosesSeen:
      break;
    case Wait::kAsked:
      std::printf("unswapped\n");
      std::fflush(stdout);
      return 0;
    case Wait::kTimeUp:
      return 3;
  }
  if (!PutLinkInPlace(file, argv[2])) {
    std::perror("swap");
    return 1;
  }
  std::printf("swapped\n");
  std::fflush(stdout);
  return 0;
}
