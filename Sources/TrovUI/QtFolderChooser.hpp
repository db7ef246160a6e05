#pragma once

#include "TrovApp/Drives/DriveActions.hpp"

class QFileDialog;

namespace trov {

// Qt's own file dialog as Trov's choosers open it: wide enough for its
// list's columns, the names taking the room the other columns leave.
void fitChooser(QFileDialog& dialog);

// Qt's own dialog for choosing one existing folder; it answers when the
// person accepts or cancels, on the main thread.
FolderChooser qtFolderChooser();

}  // namespace trov
