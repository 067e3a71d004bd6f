// The exports of TWLRawEngine.so the program binds at start, in lookup order, each with
// the text raised when it is missing. Seven texts lack the final "A"; they are the texts
// users and logs have always seen. The binder, the test stubs and the engine's own tests
// all read this list.
#pragma once

#define VESP_RAW_ENGINE_BINDINGS(X)                 \
  X(VespOpenA, "VespOpenA")                         \
  X(VespOpenUrlA, "VespOpenUrlA")                   \
  X(TWLGetVolumeLabelA, "TWLGetVolumeLabelA")       \
  X(TWLFindFirstA, "TWLFindFirst")                  \
  X(TWLFindClose, "TWLFindClose")                   \
  X(TWLFindNext, "TWLFindNext")                     \
  X(VespClose, "VespClose")                         \
  X(TWLFileOpenA, "TWLFileOpenA")                   \
  X(TWLFileRead, "TWLFileRead")                     \
  X(TWLFileWrite, "TWLFileWrite")                   \
  X(TWLFileSeek, "TWLFileSeek")                     \
  X(TWLFileClose, "TWLFileClose")                   \
  X(TWLGetVolumeFreeSpace, "TWLGetVolumeFreeSpace") \
  X(TWLFindFirstExA, "TWLFindFirstEx")              \
  X(TWLFileGetSizeA, "TWLFileGetSize")              \
  X(TWLMakeDirectoryA, "TWLMakeDirectory")          \
  X(TWLFileDeleteA, "TWLFileDelete")                \
  X(TWLFileGetAttrA, "TWLFileGetAttr")              \
  X(TWLMoveA, "TWLMove")                            \
  X(TWLGetLastError, "TWLGetLastError")             \
  X(TWLRemoveDirectoryA, "TWLRemoveDirectoryA")     \
  X(TWLFileGetDateTimeA, "TWLFileGetDateTimeA")     \
  X(TWLFileSetDateTimeA, "TWLFileSetDateTimeA")     \
  X(TWLFileSetAttrA, "TWLFileSetAttrA")             \
  X(TWLRenameA, "TWLRenameA")
