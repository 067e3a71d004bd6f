/*
 * Formats the engine's date record by passing its year, month, day, hour and minute to the
 * five-argument overload.
 */
#include "browser/model/TWLFlatEngine.h"

#include "browser/model/EngineTexts.h"

namespace vesp::browser {

QString FormatEngineDateTime(const TWLDateTime& value) {
  return FormatEngineDateTime(value.year, value.month, value.day, value.hour, value.minute);
}

}  // namespace vesp::browser
