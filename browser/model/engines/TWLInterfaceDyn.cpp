/*
 * TTWLEngine's status texts come from the shared German status table.
 */
#include "browser/model/engines/TWLInterfaceDyn.h"

#include "browser/model/engines/EngineTexts.h"

namespace vesp::browser {

QString TTWLEngine::ErrorText(int32_t status) { return EngineErrorText(status); }

}  // namespace vesp::browser
