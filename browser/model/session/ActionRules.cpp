#include "browser/model/session/ActionRules.h"

namespace vesp::browser {

ActionStates ComputeActionStates(const ActionInputs& in) {
  ActionStates s{};
  const bool writable = in.open && !in.readOnly;
  const bool idle = !in.busy;
  const bool listChoice = in.selected > 0 && !in.parentOnly;
  s.ftpCheck =
      !in.ftpAddress.trimmed().isEmpty() && !in.ftpUser.trimmed().isEmpty() && !in.uploading;
  s.ftpUpload = s.ftpCheck && in.ftpFileExists && in.ftpFile != in.containerPath;
  s.openLocal = !in.open && idle;
  s.openInternet = !in.open && idle;
  s.openLocalReadOnly = !in.open && idle;
  s.loadTools = idle;
  s.search = in.open && idle;
  s.unmount = in.open && idle;
  s.createDirectory = writable && idle;
  s.deleteSelectedListItems = writable && listChoice && idle;
  s.deleteSelectedTreeItem =
      writable && in.selectedTreeNodes == 1 && idle && !in.treeNodeIsRootOrSearch;
  s.showAttributes = in.open && in.selected == 1 && !in.parentOnly && idle;
  s.copyToClipBoard = in.open && listChoice && idle;
  s.paste = in.clipboardHasFiles && writable && idle;
  s.importMulti = writable && idle;
  s.importDirectory = writable && idle;
  s.exportMulti = in.open && listChoice && idle;
  s.cancelAction = in.busy || in.uploading;
  s.createVespDrive = idle && !in.uploading;
  s.help = true;
  s.cancelButtonVisible = in.busy || in.uploading;
  return s;
}

}  // namespace vesp::browser
