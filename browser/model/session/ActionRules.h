// Which main-window commands are enabled, computed anew from the window's state.
#pragma once

#include <QString>

namespace vesp::browser {

struct ActionInputs {
  bool open = false;        // a container is open
  bool readOnly = false;    // ... only for reading
  bool busy = false;        // a job holds the window
  bool uploading = false;   // an upload runs
  int selected = 0;         // selected lines of the file list
  bool parentOnly = false;  // exactly one selected line and it is ".."
  int selectedTreeNodes = 0;
  bool treeNodeIsRootOrSearch = false;
  QString ftpAddress, ftpUser, ftpFile, containerPath;
  bool ftpFileExists = false;
  bool clipboardHasFiles = false;  // false too when asking the clipboard failed
};

struct ActionStates {
  bool ftpCheck, ftpUpload, openLocal, openInternet, openLocalReadOnly, loadTools, search, unmount,
      createDirectory, deleteSelectedListItems, deleteSelectedTreeItem, showAttributes,
      copyToClipBoard, paste, importMulti, importDirectory, exportMulti, cancelAction,
      createVespDrive;
  bool help;                 // always
  bool cancelButtonVisible;  // the cancel button of the title area
};

ActionStates ComputeActionStates(const ActionInputs& in);

}  // namespace vesp::browser
