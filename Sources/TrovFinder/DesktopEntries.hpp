#pragma once

#include <filesystem>

#include "Platform/Files.hpp"

namespace trov {

// Writes the files through which the desktop reaches TrovFinder: an XDG
// autostart entry that starts the host at log-in, and the actions on trov
// items (copy link, share, job number) as a Dolphin service menu, Nautilus
// scripts and Nemo actions. `program` is TrovFinder's own path. Files that
// already say the same are left alone; failures are ignored (the trov
// still shows, only the menu entries are missing). `make uninstall` takes
// every one of them away again (scripts/install-bundle): what is written
// here is listed there.
void installDesktopEntries(const std::filesystem::path& program, const Folders& folders);

}  // namespace trov
