#pragma once

#include <filesystem>

#include "Platform/FileProvider/FileProviderExtension.hpp"
#include "Platform/Files.hpp"

namespace trov {

// The domain's own folder for temporary files, such as downloads handed to
// the host: <cache>/FileProvider/<domain identifier>, made with mode 0700
// (and its parent too) and set back to 0700 when found otherwise. Throws
// FileError when the identifier cannot name one folder (empty, ".", "..",
// holding "/" or NUL), or when the folder cannot be made or is not a plain
// folder of this user.
std::filesystem::path domainTemporaryFolder(const FileProviderDomain& domain,
                                            const Folders& folders);

// The domain's folder, else the process's temporary folder. Never fails.
std::filesystem::path temporaryDirectory(const FileProviderDomain& domain, const Folders& folders);

}  // namespace trov
