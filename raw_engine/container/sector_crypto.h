// The sector crypto of every read and write once a container is open: sectors of 512
// bytes, numbered as the container's layout says, through the core's sector modes.
//
// Which AES code runs is the core's choice alone (vesp::crypto::AesNiAllowed()): the
// processor's instructions only when the process turned them on. TWLRawEngine.so never
// does, so the driverless engine runs on table AES only; the driver stand-in, which serves
// its mounts with these same functions, turns them on at its start.
#pragma once

#include <cstdint>

#include "raw_engine/container/opened_container.h"

namespace VespRawDetail {

// Decrypts or encrypts `count` sectors of 512 bytes that start at file `position`; false
// when the context's version and cipher name no sector mode.
bool DecryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count);
bool EncryptAt(const OpenedContainer& c, uint64_t position, uint8_t* data, uint64_t count);

// Encrypts `blockCount` 16-byte blocks, from block `firstBlock` on, of the sector at file
// `position` (`blocks` holds only them); false when the container's mode chains its blocks
// (only a whole sector can then be encrypted) or names none.
bool EncryptBlocksAt(const OpenedContainer& c, uint64_t position, uint32_t firstBlock,
                     uint32_t blockCount, uint8_t* blocks);

}  // namespace VespRawDetail
