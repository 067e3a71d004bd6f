// What the HTTP source needs from the network: the size of the remote file and ranges of
// its bytes. The libcurl transport serves it in the product; tests and the fuzz target
// put fakes in its place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VespRawDetail {

struct HttpHeadResult {
  int error = 0;  // 0, or the open error: 14 set-up, 15 no answer values, 16 failed / not 200
  bool lengthKnown = false;  // the answer carried a Content-Length
  uint64_t length = 0;
};

struct HttpRangeResult {
  bool ok = false;      // the transfer completed and its answer is the range asked for
  size_t received = 0;  // bytes of the range that arrived, from its first byte on
};

class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  virtual HttpHeadResult Head() = 0;
  // Asks for `count` bytes from byte `offset`; writes at most `count` bytes to `target`.
  virtual HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) = 0;
  // Forgets the connection after a failure; the next request starts a fresh one.
  virtual void Reset() = 0;

  // The requests of an open share one time bound besides their own time-outs. Once it has
  // run out, every further request fails at once and OpenTimeSpent() is true; OpenDone()
  // ends it for the reads that follow the open.
  virtual bool OpenTimeSpent() const { return false; }
  virtual void OpenDone() {}
};

}  // namespace VespRawDetail
