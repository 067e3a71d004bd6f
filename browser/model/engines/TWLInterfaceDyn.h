// The binder of the driver-based engine (util.so): 46 exports bound by name in a fixed
// order (browser/binders/DriverEngineBindings.h). The program calls only the quick
// detached creation; the others are bound so that an incomplete library is found at start.
#pragma once

#include "browser/binders/DriverEngineTable.h"
#include "browser/binders/EngineBinder.h"
#include "driver_engine/include/TWLEngine.h"

#include <QString>

#include <string>

namespace vesp::browser {

class TTWLEngine : public EngineBinder<DriverEngineTable> {
 public:
  using EngineBinder::EngineBinder;

  // German text of a status, with its code; needs no loaded library.
  static QString ErrorText(int32_t status);
};

}  // namespace vesp::browser
