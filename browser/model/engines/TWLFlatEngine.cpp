/*
 * Passes the engine date record's fields to the integer formatter, leaving out seconds and
 * hundredths.
 */
#include "browser/model/engines/TWLFlatEngine.h"

#include "browser/model/engines/EngineTexts.h"

namespace vesp::browser {

QString FormatEngineDateTime(const TWLDateTime& value) {
  return FormatEngineDateTime(value.year, value.month, value.day, value.hour, value.minute);
}

}  // namespace vesp::browser
