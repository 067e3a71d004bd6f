/*
 * Converts between the 13-byte date record and the packed DOS date, time and creation
 * 10-millisecond byte of a directory entry, and reads the local clock into that record. Unpacking
 * takes the bit fields apart. Packing first clamps every field into the range the format holds, so
 * a value that is too large saturates instead of spilling into the neighbouring bits.
 */
#include "raw_engine/fat/fat_datetime.h"

#include <algorithm>
#include <ctime>

namespace VespRawDetail {

TWLDateTime UnpackDosDateTime(uint16_t date, uint16_t time, uint8_t tenths) {
  TWLDateTime t{};
  // The year is a 7-bit offset from 1980 in bits 9..15, the month is in bits 5..8 and the day in
  // bits 0..4.
  t.year = uint16_t((date >> 9) + 1980);
  t.month = uint16_t((date >> 5) & 0x0F);
  t.day = uint16_t(date & 0x1F);
  t.hour = uint16_t(time >> 11);
  t.minute = uint16_t((time >> 5) & 0x3F);
  // DOS time counts seconds in 2-second steps, and the tenths byte adds the odd second: a seconds
  // field of 7 with tenths 150 gives 15 seconds and 50 hundredths.
  t.second = uint16_t((time & 0x1F) * 2 + tenths / 100);
  t.hundredths = uint8_t(tenths % 100);
  return t;
}

DosStamp PackDosDateTime(const TWLDateTime& in) {
  TWLDateTime t = in;
  // A year outside 1980..2107 (offsets 0..127) replaces the whole record with the nearest end of
  // the range, not just the year.
  if (t.year < 1980) {
    t = TWLDateTime{1980, 1, 1, 0, 0, 0, 0};
  } else if (t.year > 2107) {
    t = TWLDateTime{2107, 12, 31, 23, 59, 59, 99};
  }
  t.month = std::clamp<uint16_t>(t.month, 1, 12);
  t.day = std::clamp<uint16_t>(t.day, 1, 31);
  t.hour = std::min<uint16_t>(t.hour, 23);
  t.minute = std::min<uint16_t>(t.minute, 59);
  t.second = std::min<uint16_t>(t.second, 59);
  t.hundredths = std::min<uint8_t>(t.hundredths, 99);
  DosStamp s{};
  s.date = uint16_t((t.year - 1980) * 512 + t.month * 32 + t.day);
  s.time = uint16_t(t.hour * 2048 + t.minute * 32 + t.second / 2);
  // An odd second is carried as 100 in the tenths byte: second 15 and hundredths 30 give a seconds
  // field of 7 and tenths 130.
  s.tenths = uint8_t((t.second % 2 ? 100 : 0) + t.hundredths);
  return s;
}

TWLDateTime NowDateTime() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  TWLDateTime t{};
  t.year = uint16_t(local.tm_year + 1900);
  t.month = uint16_t(local.tm_mon + 1);
  t.day = uint16_t(local.tm_mday);
  t.hour = uint16_t(local.tm_hour);
  t.minute = uint16_t(local.tm_min);
  // tm_sec can be 60 on a leap second, which the record cannot hold.
  t.second = uint16_t(std::min(local.tm_sec, 59));
  t.hundredths = 0;
  return t;
}

}  // namespace VespRawDetail
