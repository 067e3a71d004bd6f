// The binder of the driverless engine: loads TWLRawEngine.so by its full path and binds,
// in a fixed order, every export the program may call (browser/binders/RawEngineBindings.h).
// A missing export unloads the library and names the export, so an incomplete engine is
// found at start, not later.
#pragma once

#include "browser/binders/EngineBinder.h"
#include "browser/binders/RawEngineTable.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <QString>

#include <string>

namespace vesp::browser {

class TTWLFlatEngine : public EngineBinder<RawEngineTable> {
 public:
  // Loads and binds. A library that does not load leaves IsLoaded false and no bind error;
  // a missing export leaves IsLoaded false and BindError() holding its text.
  using EngineBinder::EngineBinder;
};

// " 5.03.2015 14:07" for the engine's date record.
QString FormatEngineDateTime(const TWLDateTime& value);

}  // namespace vesp::browser
