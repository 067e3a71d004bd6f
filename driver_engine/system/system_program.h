// Programs of the system that the engine and the driver run (the NTFS tools): found only
// at fixed paths, accepted only when root owns them and nobody else may change them, and
// run without a shell, from the descriptor that was checked.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vesp::driver {

// The first of the candidates (absolute paths) that is a regular executable file owned by
// root, writable by nobody else, on a path of folders nobody else can change: opened for
// running (close-on-exec), or -1.
int OpenRootProgram(std::initializer_list<const char*> candidates);

// Runs the program behind programFd (from OpenRootProgram) with these words as its
// arguments (the first is its name), no standard input, its output and errors into
// outputFd (or nowhere when -1), a fixed environment of the C locale and the system's
// folders, and none of the caller's other descriptors. The child's id, or -1. programFd
// stays open for the caller to close.
pid_t SpawnRootProgram(int programFd, const std::vector<std::string>& words, int outputFd);

// Waits for the child to end: its exit status, or -1 when a signal ended it. With a
// positive timeoutMs it gives up after that long and answers -2 (the child still runs).
int WaitForChild(pid_t child, int timeoutMs = 0);

}  // namespace vesp::driver
