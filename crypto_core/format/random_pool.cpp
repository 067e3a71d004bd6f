/*
 * Keeps a 256-byte entropy pool in locked memory. Process state, clocks and input events are added
 * into it byte by byte, and it is stirred with SHA-1 compressions whenever a byte arrives at a
 * full pool. StartRandomPool allocates the pool, polls once, registers the mouse and key hooks and
 * starts a thread that polls every 250 ms; StopRandomPool takes these down again, hooks first. All
 * pool access happens under the pool mutex of one function-local globals object, while the
 * freshness tick and fed flag are atomics read without it. GetRandomBytes stirs in 512 kernel
 * bytes, then XORs each output chunk with further kernel bytes.
 */
#include "crypto_core/format/random_pool.h"

#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "crypto_core/cipher/sha1.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/random_pool_testing.h"
#include "platform/input_hooks.h"
#include "platform/monotonic.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

namespace {

constexpr size_t kPoolBytes = 256;
constexpr size_t kPoolAllocation = 275;  // the pool, the last mix state's tail, spare
// Largest age, in TickCount32 milliseconds, of the last feed for which CheckRandomPoolFresh still
// returns 0.
constexpr uint32_t kFreshnessMilliseconds = 10000;
constexpr auto kPollInterval = std::chrono::milliseconds(250);

// Lives in its own locked, never-dumped page.
struct PoolMemory {
  uint8_t bytes[kPoolAllocation];
  size_t position;  // 0..256; 256 = mix before the next add
};

struct PoolGlobals {
  std::mutex lock;  // over the pool memory and its position
  PoolMemory* memory = nullptr;
  bool running = false;
  bool startupInfoAdded = false;
  // Number of MixPool calls since the last start; it is read only through the testing accessor.
  unsigned long mixCount = 0;

  std::mutex stopLock;
  std::condition_variable stopSignal;
  bool stopRequested = false;
  std::thread pollThread;

  platform::InputHookId hook = platform::kNoInputHook;
  uint32_t lastMouseSums[2] = {0, 0};
  uint32_t lastScanCodes[2] = {0, 0};

  // Starts at all ones, the value StopRandomPool restores; it only means something once everFed is
  // true.
  std::atomic<uint32_t> lastEntropyTick{0xFFFFFFFFu};
  std::atomic<bool> everFed{false};
  // Null selects getrandom; only the testing seam sets it.
  std::atomic<testing::KernelRandomFunction> kernelRandom{nullptr};
};

PoolGlobals& Globals() {
  static PoolGlobals globals;
  return globals;
}

void Wipe(void* p, size_t n) { platform::SecureWipe(p, n); }

// Fills the whole buffer from the kernel's generator or fails.
bool KernelRandom(uint8_t* out, size_t length) {
  // Read once per call, so one fill draws from a single source.
  testing::KernelRandomFunction function = Globals().kernelRandom.load();
  size_t done = 0;
  int interruptions = 0;
  while (done < length) {
    const ssize_t got = function != nullptr ? function(out + done, length - done, 0)
                                            : getrandom(out + done, length - done, 0);
    // Up to 15 interruptions are retried. The 16th EINTR, any other error or a zero-byte return
    // fails the whole fill. A short read continues at out + done.
    if (got < 0 && errno == EINTR && ++interruptions < 16) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Runs for every poll and every input event, including ones the hooks then add nothing for, so
// freshness follows activity rather than pool changes.
void MarkFed() {
  PoolGlobals& g = Globals();
  g.lastEntropyTick.store(platform::TickCount32(), std::memory_order_relaxed);
  g.everFed.store(true, std::memory_order_relaxed);
}

// The adds and the mix: callers hold the lock.
void MixPool(PoolMemory& m) {
  uint8_t block[64];
  // Thirteen SHA-1 compressions rewrite the pool in 20-byte windows at offsets 0, 20, ..., 240; 13
  // × 20 = 260 covers all 256 bytes plus 4 spare. Each window's 64-byte message is read from the
  // pool as it stands at that step, wrapping at 256. For k = 12 that is bytes 240-255 and then
  // 0-47, which steps 0-2 have already rewritten.
  for (int k = 0; k < 13; ++k) {
    const size_t off = 20 * static_cast<size_t>(k);
    for (size_t j = 0; j < 64; ++j) block[j] = m.bytes[(off + j) % kPoolBytes];
    // The state is five little-endian words in place; in the last step it reaches
    // bytes 256-259, which carry over to the next mix.
    uint32_t state[5];
    for (int w = 0; w < 5; ++w) {
      const uint8_t* p = m.bytes + off + 4 * w;
      state[w] =
          uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    // Compresses the 64-byte window into the 20-byte chaining state taken from the window's start.
    Sha1Transform(state, block);
    for (int w = 0; w < 5; ++w) {
      uint8_t* p = m.bytes + off + 4 * w;
      p[0] = static_cast<uint8_t>(state[w]);
      p[1] = static_cast<uint8_t>(state[w] >> 8);
      p[2] = static_cast<uint8_t>(state[w] >> 16);
      p[3] = static_cast<uint8_t>(state[w] >> 24);
    }
    Wipe(state, sizeof state);
    Wipe(block, sizeof block);
  }
  // The next add starts over at byte 0 of the freshly mixed pool.
  m.position = 0;
  ++Globals().mixCount;
}

// Adds each byte modulo 256 onto the pool byte at position instead of replacing it, so earlier
// contributions persist. A full pool is mixed only when the next byte arrives, which is why
// position can rest at 256.
void AddBytesToPool(PoolMemory& m, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    if (m.position == kPoolBytes) MixPool(m);
    m.bytes[m.position] = static_cast<uint8_t>(m.bytes[m.position] + p[i]);
    ++m.position;
  }
}

void AddIntToPool(PoolMemory& m, uint32_t value) {
  // Little-endian, so the low byte lands at the current position.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  AddBytesToPool(m, bytes, sizeof bytes);
}

void AddClock(PoolMemory& m, clockid_t clock) {
  timespec t{};
  // A clock that cannot be read adds nothing.
  if (clock_gettime(clock, &t) == 0) AddBytesToPool(m, &t, sizeof t);
}

// Facts about the process that do not change while it runs; added once.
void AddStartupInfo(PoolMemory& m) {
#pragma pack(push, 1)
  // Packed, so the 68 bytes added are exactly the fields, with no padding in between.
  struct {
    uint32_t pid, ppid, uid, gid, euid, egid, sid, pgid;
    uint64_t hwcap, hwcap2, entry;
    uint8_t kernelRandom[12];
  } info{};
#pragma pack(pop)
  static_assert(sizeof(info) == 68);
  info.pid = static_cast<uint32_t>(getpid());
  info.ppid = static_cast<uint32_t>(getppid());
  info.uid = getuid();
  info.gid = getgid();
  info.euid = geteuid();
  info.egid = getegid();
  info.sid = static_cast<uint32_t>(getsid(0));
  info.pgid = static_cast<uint32_t>(getpgid(0));
  info.hwcap = getauxval(AT_HWCAP);
  info.hwcap2 = getauxval(AT_HWCAP2);
  info.entry = getauxval(AT_ENTRY);
  // AT_RANDOM points at 16 kernel-supplied bytes, of which 12 are taken; if the auxiliary vector
  // has none, the zeros stay.
  if (const auto* at = reinterpret_cast<const uint8_t*>(getauxval(AT_RANDOM)))
    std::memcpy(info.kernelRandom, at, 12);
  AddBytesToPool(m, &info, sizeof info);
  Wipe(&info, sizeof info);
}

// One poll of the process's state; callers hold the lock.
void PollSystemState(PoolMemory& m) {
  PoolGlobals& g = Globals();
  // startupInfoAdded is never cleared by StopRandomPool, so a restarted pool does not get the
  // startup facts a second time.
  if (!g.startupInfoAdded) {
    AddStartupInfo(m);
    g.startupInfoAdded = true;
  }
  MarkFed();
  // Pointers and ids are truncated to their low 32 bits.
  AddIntToPool(m, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self())));
  AddClock(m, CLOCK_THREAD_CPUTIME_ID);
  AddIntToPool(m, static_cast<uint32_t>(gettid()));
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    AddIntToPool(m, static_cast<uint32_t>(usage.ru_maxrss));
    AddIntToPool(m, static_cast<uint32_t>(usage.ru_minflt));
    AddIntToPool(m, static_cast<uint32_t>(usage.ru_nvcsw));
    AddIntToPool(m, static_cast<uint32_t>(usage.ru_nivcsw));
  }
  AddClock(m, CLOCK_PROCESS_CPUTIME_ID);
  AddIntToPool(m, static_cast<uint32_t>(getpid()));
  const int onStack = 0;
  AddIntToPool(m, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&onStack)));
  AddClock(m, CLOCK_MONOTONIC);
  AddClock(m, CLOCK_REALTIME);
  AddClock(m, CLOCK_BOOTTIME);
  // The last two event sums recorded by the mouse hook.
  for (uint32_t sum : g.lastMouseSums) AddIntToPool(m, sum);
  AddIntToPool(m, platform::TickCount32());
  struct sysinfo system {};
  if (sysinfo(&system) == 0) {
    AddIntToPool(m, static_cast<uint32_t>(system.freeram));
    AddIntToPool(m, static_cast<uint32_t>(system.bufferram));
    AddIntToPool(m, static_cast<uint32_t>(system.procs));
    AddIntToPool(m, static_cast<uint32_t>(system.uptime));
  }
}

void RandomPollThread() {
  PoolGlobals& g = Globals();
  std::unique_lock<std::mutex> stop(g.stopLock);
  // wait_for returns true only once stopRequested is seen, and a timeout runs one poll. The stop
  // lock is released during the poll, so StopRandomPool can set the flag while a poll holds the
  // pool lock.
  while (!g.stopSignal.wait_for(stop, kPollInterval, [&g] { return g.stopRequested; })) {
    stop.unlock();
    {
      std::lock_guard<std::mutex> lock(g.lock);
      if (g.memory != nullptr) PollSystemState(*g.memory);
    }
    stop.lock();
  }
}

// Sums the raw event bytes into a 32-bit value. The sum is added only when it differs from both of
// the last two sums, so a repeated event, or an alternation between two events, adds nothing.
void MouseEntropyHook(void*, const platform::MouseInputEvent& event) {
  PoolGlobals& g = Globals();
  MarkFed();
  uint8_t record[sizeof event];
  std::memcpy(record, &event, sizeof record);
  uint32_t sum = 0;
  for (uint8_t b : record) sum += b;
  if (sum != g.lastMouseSums[0] && sum != g.lastMouseSums[1]) {
    std::lock_guard<std::mutex> lock(g.lock);
    if (g.memory != nullptr) AddIntToPool(*g.memory, sum);
  }
  // The history shifts even when the sum was not added.
  g.lastMouseSums[0] = g.lastMouseSums[1];
  g.lastMouseSums[1] = sum;
}

void KeyboardEntropyHook(void*, const platform::KeyInputEvent& event) {
  PoolGlobals& g = Globals();
  MarkFed();
  // Only a single key release without Alt counts; presses and repeats are too
  // predictable.
  if (!event.released || event.repeatCount != 1 || event.altHeld) return;
  // Only the low byte of the scan code is compared and stored.
  const uint32_t scan = event.scanCode & 0xFFu;
  // Weights the event word by the recency of its key: 2 for the same key as last time, 1 for the
  // key before that, 3 otherwise. For the keys A, B, A, the history before the second A is [A, B];
  // A matches lastScanCodes[0], so it gets 1.
  const uint32_t multiplier = scan == g.lastScanCodes[1] ? 2 : scan == g.lastScanCodes[0] ? 1 : 3;
  g.lastScanCodes[0] = g.lastScanCodes[1];
  g.lastScanCodes[1] = scan;
  std::lock_guard<std::mutex> lock(g.lock);
  // The product wraps modulo 2^32.
  if (g.memory != nullptr) AddIntToPool(*g.memory, platform::KeyEventWord(event) * multiplier);
}

PoolMemory* AllocatePoolMemory() {
  void* pages = platform::AllocateLockedPages(sizeof(PoolMemory));
  // Value-initialisation zeroes the bytes and position, so a new pool starts at all zeros with
  // position 0.
  return pages != nullptr ? new (pages) PoolMemory{} : nullptr;
}

void ReleasePoolMemory(PoolMemory* memory) {
  platform::FreeLockedPages(memory, sizeof(PoolMemory));
}

}  // namespace

// Returns 0 without change when the pool already runs. The pool is allocated and polled under the
// pool lock; hook registration and thread creation follow after the lock is released, and a
// failure in either is undone by StopRandomPool.
int StartRandomPool() {
  PoolGlobals& g = Globals();
  {
    std::lock_guard<std::mutex> lock(g.lock);
    if (g.running) return 0;
    g.memory = AllocatePoolMemory();
    if (g.memory == nullptr) return 1;
    g.running = true;
    g.mixCount = 0;
    // One poll now, so key-creating work can start at once instead of after the
    // poll thread's first interval.
    PollSystemState(*g.memory);
  }
  g.hook = platform::AddInputHook(MouseEntropyHook, KeyboardEntropyHook, nullptr);
  if (g.hook == platform::kNoInputHook) {
    StopRandomPool();
    return 1;
  }
  {
    std::lock_guard<std::mutex> stop(g.stopLock);
    // A previous StopRandomPool left this true; without the reset, the new thread would leave its
    // loop at once.
    g.stopRequested = false;
  }
  try {
    g.pollThread = std::thread(RandomPollThread);
  } catch (...) {
    StopRandomPool();
    return 1;
  }
  return 0;
}

void StopRandomPool() {
  PoolGlobals& g = Globals();
  // The hooks go first and without the pool lock: a hook running on the feeding thread
  // holds the registry and then takes the pool lock, so the other order could deadlock.
  // Once RemoveInputHook returns no hook call is running.
  if (g.hook != platform::kNoInputHook) {
    platform::RemoveInputHook(g.hook);
    g.hook = platform::kNoInputHook;
  }
  {
    std::lock_guard<std::mutex> stop(g.stopLock);
    g.stopRequested = true;
  }
  g.stopSignal.notify_all();
  // Joined, not waited for with a time limit: the pool is wiped below and no poll may
  // run after that.
  if (g.pollThread.joinable()) g.pollThread.join();

  std::lock_guard<std::mutex> lock(g.lock);
  // Clearing running, everFed and the tick makes CheckRandomPoolFresh return 7600, and the next
  // start begins with an empty mouse and key history.
  if (g.memory != nullptr) ReleasePoolMemory(g.memory);
  g.memory = nullptr;
  g.running = false;
  g.everFed.store(false);
  g.lastEntropyTick.store(0xFFFFFFFFu);
  std::memset(g.lastMouseSums, 0, sizeof g.lastMouseSums);
  std::memset(g.lastScanCodes, 0, sizeof g.lastScanCodes);
}

// Holds the pool lock for the whole request, so polls and hooks wait. Two 256-byte kernel reads
// are stirred in first. Each chunk of up to 256 bytes is then pool bytes 0..chunk-1 XOR as many
// new kernel bytes, with a poll before and after it. The kernel supplies 512 + length bytes; for
// example, 300 output bytes take 512 + 256 + 44 = 812.
int GetRandomBytes(uint8_t* out, size_t length) {
  PoolGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.lock);
  if (!g.running || g.memory == nullptr) {
    // Callers that ignore the status still get zeros rather than stale buffer contents.
    if (length > 0) std::memset(out, 0, length);
    return kStatusRandomPoolNotReady;
  }
  PoolMemory& m = *g.memory;
  uint8_t fresh[kPoolBytes];
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    ok = KernelRandom(fresh, sizeof fresh);
    if (ok) AddBytesToPool(m, fresh, sizeof fresh);
  }
  size_t done = 0;
  while (ok && done < length) {
    PollSystemState(m);
    const size_t chunk = length - done < kPoolBytes ? length - done : kPoolBytes;
    ok = KernelRandom(fresh, chunk);
    if (ok) {
      for (size_t i = 0; i < chunk; ++i)
        out[done + i] = static_cast<uint8_t>(m.bytes[i] ^ fresh[i]);
      done += chunk;
    }
    // Inverting the pool after each chunk means consecutive chunks do not read the same pool
    // bytes.
    for (size_t i = 0; i < kPoolBytes; ++i) m.bytes[i] = static_cast<uint8_t>(~m.bytes[i]);
    PollSystemState(m);
  }
  Wipe(fresh, sizeof fresh);
  if (!ok) {
    // A failure after some chunks were written still clears the whole buffer, so the caller sees
    // either a full result or zeros.
    if (length > 0) explicit_bzero(out, length);
    return kStatusRandomPoolNotReady;
  }
  return 0;
}

int CheckRandomPoolFresh() {
  PoolGlobals& g = Globals();
  {
    std::lock_guard<std::mutex> lock(g.lock);
    if (!g.running) return kStatusRandomPoolNotReady;
  }
  if (!g.everFed.load(std::memory_order_relaxed)) return kStatusRandomPoolNotReady;
  // Unsigned subtraction survives tick wraparound: a last tick of 0xFFFFFF00 and a current tick of
  // 5000 give 5256 ms, which is fresh.
  const uint32_t age = platform::TickCount32() - g.lastEntropyTick.load(std::memory_order_relaxed);
  return age > kFreshnessMilliseconds ? kStatusRandomPoolNotReady : 0;
}

uint32_t LastEntropyTick() { return Globals().lastEntropyTick.load(std::memory_order_relaxed); }
bool RandomPoolEverFed() { return Globals().everFed.load(std::memory_order_relaxed); }

namespace testing {

void SetKernelRandomForTesting(KernelRandomFunction function) {
  // Takes effect at the next KernelRandom call.
  Globals().kernelRandom.store(function);
}

unsigned long RandomPoolMixCountForTesting() {
  std::lock_guard<std::mutex> lock(Globals().lock);
  return Globals().mixCount;
}

}  // namespace testing

}  // namespace vesp::crypto
