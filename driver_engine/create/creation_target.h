// Where a creation writes: a container file, a partition, or a test's sink.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::creation {

class CreationTarget {
 public:
  virtual ~CreationTarget() = default;
  // Moves the write position to an absolute byte offset.
  virtual bool Seek(uint64_t offset) = 0;
  // Writes all bytes at the position and moves it behind them; false on any shortfall.
  virtual bool Write(const uint8_t* data, size_t bytes) = 0;
  // Makes everything written so far durable.
  virtual bool Flush() = 0;
};

}  // namespace vesp::creation
