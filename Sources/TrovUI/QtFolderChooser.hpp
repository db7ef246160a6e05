#pragma once

#include "TrovApp/Drives/DriveActions.hpp"

namespace trov {

// Qt's own dialog for choosing one existing folder; it answers when the
// person accepts or cancels, on the main thread.
FolderChooser qtFolderChooser();

}  // namespace trov
