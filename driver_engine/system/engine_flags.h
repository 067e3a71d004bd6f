// The engine's flag word and the processor-AES switch. The flag word lives in the user's
// key-value store under Services/TWLE19/TarnwillowVespFlags; bit 0 set means: do not use
// the processor's AES instructions.
#pragma once

#include <cstdint>
#include <string>

namespace vesp::driver {

inline constexpr char kEngineFlagsKey[] = "Services/TWLE19/TarnwillowVespFlags";
inline constexpr uint32_t kFlagNoAesNi = 1;

bool ReadEngineFlags(uint32_t& flags);
bool WriteEngineFlags(uint32_t flags);

// Bit 0 of the flag word, read once per process (0 when it cannot be read).
bool IsAesNiDisabled();
// 1 when the processor has the AES instructions, asked once per process.
int32_t AesNiHardwarePresent();
// Present and not switched off.
int32_t AesNiEnabled();

// Sets or clears bit 0 in the stored flag word, keeping the other bits; 0 or -99. The
// answers cached in this process do not change.
int32_t EnableOrDisableAesNi(int32_t enable);

}  // namespace vesp::driver
