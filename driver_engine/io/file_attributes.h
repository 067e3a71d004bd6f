// Attributes of a container file that decide whether the engine may serve it.
#pragma once

namespace vesp::driver {

// True when the file system stores the file compressed (the file's compression flag, as
// chattr +c sets it). False when the file cannot be opened or its flags cannot be read.
bool IsCompressedFile(const char* path);

}  // namespace vesp::driver
