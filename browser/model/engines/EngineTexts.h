// The texts the browser shows for the engines' codes: English for the driverless engine's
// last-error codes, German for the driver-based engine's statuses.
#pragma once

#include <QString>

#include <cstdint>

namespace vesp::browser {

// Text of a last-error code of the driverless engine; unknown codes "Unknown Errorcode.".
QString RawEngineErrorText(int32_t code);

// "<text> - Fehlercode <status>", or "Fehlercode <status>" for a status without a text.
QString EngineErrorText(int32_t status);

// " 5.03.2015 14:07": day padded with a blank, month with a zero; no seconds.
QString FormatEngineDateTime(int year, int month, int day, int hour, int minute);

}  // namespace vesp::browser
