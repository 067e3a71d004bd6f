// The icon of a program file inside the open container, read through the engine's file
// functions: only the headers, the resource directories and the one image are read.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace vesp::browser {

// Engine reads one program icon may cost: a real program needs a few dozen.
constexpr uint32_t kProgramIconReads = 256;

// The icon file of the program's first icon image, or empty when it has none. Every read
// of the file takes one from readsLeft; with none left the search ends without an icon,
// so a crafted file (or a web container, where each read is a request) cannot stall the
// list. readsLeft null: kProgramIconReads.
std::vector<uint8_t> GetProgramIconBytes(TTWLFlatEngine& engine, TWLVolumeHandle volume,
                                         const QString& volumePath, uint32_t* readsLeft = nullptr);

// Types that start code when the desktop opens them: opening one from a container asks
// first. Compared without regard to case, without the dot.
bool IsExecutableType(const QString& extension);
const QStringList& ExecutableTypes();

// The extension as the desktop sees it once the file is on disk: the name trimmed of
// trailing blanks and dots (which a Windows name would have lost as well), then its
// extension in lower case; empty when there is none.
QString DesktopExtension(const QString& name);

// True when the file's first bytes mark a program or script: an ELF image, "#!", "MZ".
bool StartsLikeProgram(TTWLFlatEngine& engine, TWLVolumeHandle volume, const QString& volumePath);

// True when opening this file from the container must be confirmed first.
bool NeedsProgramQuestion(TTWLFlatEngine& engine, TWLVolumeHandle volume, const QString& volumePath,
                          const QString& name);

}  // namespace vesp::browser
