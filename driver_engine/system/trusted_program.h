// Which program files the engine and the driver may run: the check is made on the file
// that will run, opened once, so what was checked is what runs.
#pragma once

#include <string>

namespace vesp::driver {

// Opens a program for running (O_PATH, close-on-exec) when it is an absolute path to an
// executable regular file owned by root or the effective user and writable by nobody
// else, every folder on its way (as given and with links resolved) owned by root or that
// user and writable by nobody else: the descriptor to hand to fexecve, or -1.
int OpenDriverProgram(const std::string& path);

}  // namespace vesp::driver
