// The boot sectors, the FSInfo sector and the first FAT sector of a new volume.
#pragma once

#include <cstdint>

#include "driver_engine/create/boot_parameters.h"
#include "raw_engine/fat/boot_records.h"

namespace vesp::creation {

// The records themselves are the FAT layer's.
using VespRawDetail::BootExtension;
using VespRawDetail::BootParameterBlock;
using VespRawDetail::Fat1216BootSector;
using VespRawDetail::Fat32BootSector;
using VespRawDetail::FsInfoSector;

// Each fills all 512 bytes of out.
void BuildBootSector(const BootParameters& params, uint8_t* out);
void BuildFsInfoSector(const BootParameters& params, uint8_t* out);
void BuildFirstFatSector(const BootParameters& params, uint8_t* out);
// A zero sector that carries only the boot signature 55 AA (FAT32 reserved sectors).
void BuildSignedZeroSector(uint8_t* out);

}  // namespace vesp::creation
