#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderExtension.hpp"

namespace trov {

// The errno that stands for a file-provider error: no such item ENOENT, not
// authenticated EACCES, quota EDQUOT, server unreachable EIO, name taken
// EEXIST, invalid name EINVAL, cancelled EINTR; anything else EIO.
int providerErrno(const ProviderError& error);

// The extension's calls made blocking, for the host's worker threads: each
// waits for its completion (or its observer's finish) and hands back what
// came. A completion the extension calls twice is ignored the second time.
// A call whose `stop` is requested first answers at once as cancelled; the
// extension's own work is stopped with the extension.
struct ProviderCalls {
  struct Listing {
    FileProviderItems items;
    std::optional<ProviderError> error;
  };
  struct Changes {
    FileProviderItems updated;
    std::vector<FileProviderItemIdentifier> deleted;
    std::optional<FileProviderSyncAnchor> anchor;
    bool moreComing = false;
    std::optional<ProviderError> error;
  };
  struct Fetched {
    std::optional<std::filesystem::path> contents;
    FileProviderItemPtr item;
    std::optional<ProviderError> error;
  };
  struct Changed {
    FileProviderItemPtr item;
    std::optional<ProviderError> error;
  };

  // Every page of a container, followed to the end.
  static Listing list(FileProviderReplicatedExtension& extension,
                      const FileProviderItemIdentifier& container, std::stop_token stop = {});
  // One batch of changes of a container from `anchor`.
  static Changes changes(FileProviderReplicatedExtension& extension,
                         const FileProviderItemIdentifier& container,
                         const FileProviderSyncAnchor& anchor, std::stop_token stop = {});
  static std::optional<FileProviderSyncAnchor> currentAnchor(
      FileProviderReplicatedExtension& extension, const FileProviderItemIdentifier& container,
      std::stop_token stop = {});
  static Changed item(FileProviderReplicatedExtension& extension,
                      const FileProviderItemIdentifier& identifier, std::stop_token stop = {});
  // `progressed`, when given, is told of the fetch's progress as it
  // starts and after every change, on the thread that made the change: a
  // download's progress names the file its bytes arrive in
  // (Progress::fileProgress), so they may be read before the fetch ends.
  static Fetched fetch(FileProviderReplicatedExtension& extension,
                       const FileProviderItemIdentifier& identifier,
                       const std::optional<FileProviderItemVersion>& version,
                       std::function<void(const Progress&)> progressed = {},
                       std::stop_token stop = {});
  static Changed create(FileProviderReplicatedExtension& extension,
                        const FileProviderItem& itemTemplate,
                        std::optional<std::filesystem::path> contents,
                        FileProviderCreateItemOptions options, std::stop_token stop = {});
  static Changed modify(FileProviderReplicatedExtension& extension, const FileProviderItem& item,
                        FileProviderItemFields fields,
                        std::optional<std::filesystem::path> contents,
                        FileProviderModifyItemOptions options = FileProviderModifyItemOptions::none,
                        std::stop_token stop = {});
  static std::optional<ProviderError> remove(FileProviderReplicatedExtension& extension,
                                             const FileProviderItemIdentifier& identifier,
                                             const FileProviderItemVersion& version, bool recursive,
                                             std::stop_token stop = {});
  static std::optional<ProviderError> perform(FileProviderCustomAction& actions,
                                              const std::string& action,
                                              const std::vector<FileProviderItemIdentifier>& items);
};

}  // namespace trov
