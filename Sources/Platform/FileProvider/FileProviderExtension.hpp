#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Progress.hpp"

namespace trov {

// One place the file manager shows: its identifier (also a folder name,
// see DomainTemporaryFolder) and the name the person sees.
struct FileProviderDomain {
  std::string identifier;
  std::string displayName;
  bool operator==(const FileProviderDomain&) const = default;
};

// Who asks; carries nothing the provider reads yet.
struct FileProviderRequest {};

enum class FileProviderCreateItemOptions : std::uint64_t { none = 0, mayAlreadyExist = 1 };
enum class FileProviderModifyItemOptions : std::uint64_t { none = 0, mayAlreadyExist = 1 };
enum class FileProviderDeleteItemOptions : std::uint64_t { none = 0, recursive = 1 };

template <class Options>
constexpr bool hasOption(Options set, Options option) {
  return (static_cast<std::uint64_t>(set) & static_cast<std::uint64_t>(option)) != 0;
}

using FileProviderItemPtr = std::shared_ptr<const FileProviderItem>;

// The completion handlers. Each is called exactly once, from any thread;
// an error comes with no item, an item with no error.
using ItemCompletion = std::function<void(FileProviderItemPtr, std::optional<ProviderError>)>;
using FetchCompletion = std::function<void(std::optional<std::filesystem::path> contents,
                                           FileProviderItemPtr, std::optional<ProviderError>)>;
// (item, fields still pending, whether the host should fetch the contents again, error)
using ChangeCompletion = std::function<void(FileProviderItemPtr, FileProviderItemFields, bool,
                                            std::optional<ProviderError>)>;
using ErrorCompletion = std::function<void(std::optional<ProviderError>)>;

// A provider that keeps the file manager's copy in step with its own store.
// Every call but enumerator() returns its progress at once, works in the
// background and calls its completion exactly once; calls may come on any
// thread, several at a time.
class FileProviderReplicatedExtension {
 public:
  virtual ~FileProviderReplicatedExtension() = default;

  // The host is done with the provider; work already started may still end.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> item(const FileProviderItemIdentifier& identifier,
                                         const FileProviderRequest& request,
                                         ItemCompletion completionHandler) = 0;

  // Downloads the item's contents into a file the provider chooses and
  // hands over its path; the host then owns the file.
  virtual std::shared_ptr<Progress> fetchContents(
      const FileProviderItemIdentifier& identifier,
      const std::optional<FileProviderItemVersion>& requestedVersion,
      const FileProviderRequest& request, FetchCompletion completionHandler) = 0;

  // Answers at once; throws ProviderError when there is no such container.
  virtual std::shared_ptr<FileProviderEnumerator> enumerator(
      const FileProviderItemIdentifier& containerItemIdentifier,
      const FileProviderRequest& request) = 0;

  // `itemTemplate` names the new item and its parent; `contents` is the
  // local file of a new file, none for a folder.
  virtual std::shared_ptr<Progress> createItem(const FileProviderItem& itemTemplate,
                                               FileProviderItemFields fields,
                                               std::optional<std::filesystem::path> contents,
                                               FileProviderCreateItemOptions options,
                                               const FileProviderRequest& request,
                                               ChangeCompletion completionHandler) = 0;

  // `item` carries the new values of `changedFields`; `contents` is the new
  // contents when they changed.
  virtual std::shared_ptr<Progress> modifyItem(const FileProviderItem& item,
                                               const FileProviderItemVersion& baseVersion,
                                               FileProviderItemFields changedFields,
                                               std::optional<std::filesystem::path> contents,
                                               FileProviderModifyItemOptions options,
                                               const FileProviderRequest& request,
                                               ChangeCompletion completionHandler) = 0;

  virtual std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier& identifier,
                                               const FileProviderItemVersion& baseVersion,
                                               FileProviderDeleteItemOptions options,
                                               const FileProviderRequest& request,
                                               ErrorCompletion completionHandler) = 0;
};

// The provider's own actions on chosen items, by action identifier.
class FileProviderCustomAction {
 public:
  virtual ~FileProviderCustomAction() = default;
  virtual std::shared_ptr<Progress> performAction(
      const std::string& actionIdentifier,
      const std::vector<FileProviderItemIdentifier>& itemIdentifiers,
      ErrorCompletion completionHandler) = 0;
};

}  // namespace trov
