#include "raw_engine/include/IRawVespVolume.h"

// The out-of-line destructor anchors the interface's table of virtual operations and
// its type information in this library.
IRawVespVolume::~IRawVespVolume() = default;

IRawVespVolume::IRawVespVolume() = default;
IRawVespVolume::IRawVespVolume(const IRawVespVolume&) {}
IRawVespVolume& IRawVespVolume::operator=(const IRawVespVolume&) { return *this; }
