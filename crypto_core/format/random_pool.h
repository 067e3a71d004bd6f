// The process-wide entropy pool of the driver engine. It mixes the state of the process,
// polled four times a second by a thread of its own, and the user's mouse and key events
// (through the platform input-hook registry) into a 256-byte pool; every byte it hands
// out is additionally mixed with fresh bytes from the kernel's getrandom, so the output
// is never weaker than the kernel's generator. If getrandom fails, nothing is handed out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::crypto {

// Starts the pool: its locked memory, the input hooks and the poll thread. 0 on success
// (also when it already runs), 1 when something cannot be had (nothing is left behind).
int StartRandomPool();

// Stops the poll thread (joined, never abandoned), removes the hooks and wipes the pool.
void StopRandomPool();

// Fills `out` with `length` random bytes. 0, or 7600 when the pool does not run or the
// kernel's generator fails; then `out` holds zeros.
int GetRandomBytes(uint8_t* out, size_t length);

// The freshness rule of key-creating work: 0 when the pool runs and was fed (by a poll or
// an input event) within the last 10 seconds, else 7600.
int CheckRandomPoolFresh();

// Millisecond tick of the last poll or input event, and whether there was one at all.
uint32_t LastEntropyTick();
bool RandomPoolEverFed();

}  // namespace vesp::crypto
