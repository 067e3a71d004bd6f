// The engine's 13-byte date record and Qt's date-time values, both ways.
#pragma once

#include "raw_engine/include/TWLRawEngine.h"

#include <QDateTime>

namespace vesp::browser {

// Hundredths are taken as milliseconds; a record that is no valid date gives the current
// date and time.
QDateTime EngineDateToDateTime(const TWLDateTime& value);
// Hundredths 0; a value that is not valid gives the current date and time.
TWLDateTime DateTimeToEngineDate(const QDateTime& value);

}  // namespace vesp::browser
