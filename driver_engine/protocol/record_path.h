// Paths inside request records: UTF-16LE, zero-terminated, at most 260 characters with
// the terminator. 8-bit paths on this system are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver_engine/protocol/driver_protocol.h"

namespace vesp::driver::protocol {

// Writes the path into the field, zero-filling the rest. False, with the field zeroed,
// when the text is not valid UTF-8 or does not fit with its terminator (never cut short).
bool EncodeRecordPath(std::string_view utf8, uint8_t (&field)[kPathBytes]);

// Reads the path up to its terminator; nullopt when there is none within the field or
// the text is not valid UTF-16.
std::optional<std::string> DecodeRecordPath(const uint8_t (&field)[kPathBytes]);

}  // namespace vesp::driver::protocol
