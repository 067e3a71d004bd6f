// Dates and times of directory entries: the 13-byte record handed across the library
// boundary, and packing it into / unpacking it from the DOS date and time fields.
#pragma once

#include <cstdint>

namespace VespRawDetail {

#pragma pack(push, 1)
struct TWLDateTime {
  uint16_t year;   // 1980 and later
  uint16_t month;  // 1..12
  uint16_t day;    // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint8_t hundredths;
};
#pragma pack(pop)
static_assert(sizeof(TWLDateTime) == 13);

// date: the DOS date; time: the DOS time; tenths: the creation 10-millisecond byte.
TWLDateTime UnpackDosDateTime(uint16_t date, uint16_t time, uint8_t tenths);

// Fields out of range are clamped to the nearest value a FAT entry can hold
// (1980-01-01 00:00:00 ... 2107-12-31 23:59:59), never wrapped.
struct DosStamp {
  uint16_t date;
  uint16_t time;
  uint8_t tenths;  // creation 10-millisecond units 0..199
};
DosStamp PackDosDateTime(const TWLDateTime& value);

// The local time now, hundredths 0.
TWLDateTime NowDateTime();

}  // namespace VespRawDetail
