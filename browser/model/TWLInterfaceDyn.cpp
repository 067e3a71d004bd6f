/*
 * Maps a driver-engine status to its text through EngineErrorText, with no bound export needed.
 */
#include "browser/model/TWLInterfaceDyn.h"

#include "browser/model/EngineTexts.h"

namespace vesp::browser {

QString TTWLEngine::ErrorText(int32_t status) { return EngineErrorText(status); }

}  // namespace vesp::browser
