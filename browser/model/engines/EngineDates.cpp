/*
 * Converts between the engine's date record and QDateTime, falling back to the current moment when
 * the input is invalid.
 */
#include "browser/model/engines/EngineDates.h"

namespace vesp::browser {

QDateTime EngineDateToDateTime(const TWLDateTime& value) {
  const QDate date(value.year, value.month, value.day);
  const QTime time(value.hour, value.minute, value.second, value.hundredths);
  // A month of 13 or an hour of 24 fails isValid, so such a record gives the current moment rather
  // than an invalid value.
  if (!date.isValid() || !time.isValid()) return QDateTime::currentDateTime();
  return QDateTime(date, time);
}

TWLDateTime DateTimeToEngineDate(const QDateTime& value) {
  const QDateTime v = value.isValid() ? value : QDateTime::currentDateTime();
  TWLDateTime out{};
  out.year = static_cast<uint16_t>(v.date().year());
  out.month = static_cast<uint16_t>(v.date().month());
  out.day = static_cast<uint16_t>(v.date().day());
  out.hour = static_cast<uint16_t>(v.time().hour());
  out.minute = static_cast<uint16_t>(v.time().minute());
  out.second = static_cast<uint16_t>(v.time().second());
  // Milliseconds are dropped, so a round trip loses them.
  out.hundredths = 0;
  return out;
}

}  // namespace vesp::browser
