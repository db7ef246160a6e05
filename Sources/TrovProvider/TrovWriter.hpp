#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Progress.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace trov {

// Carries out the file manager's changes in the trov: new folders and
// files, new contents, moves and renames, and binning. Each but the bin
// reads the changed item back, so the caller hands over the item exactly as
// the service has it. A clashing name is replaced by the next numbered name
// (Names). A name from the file manager that cannot be an entry of a folder
// is refused before anything is written (ProviderError, Cocoa 514). Runs on
// the caller's thread; copies share the uploader's gates.
struct TrovWriter {
  std::shared_ptr<TrovAPI> api;
  TrovUploader uploader;  // its sleeper also paces the read-backs' retries

  explicit TrovWriter(std::shared_ptr<TrovAPI> api);

  // The create and the read-back (by the path the service answered) ride
  // out passing failures under one patience: three tries in all. A retried
  // create that meets the name taken counts as done when a folder stands
  // at the path; once made, a retry only reads the folder back.
  TrovItem makeFolder(const std::string& name, const TrovItem& parent, std::stop_token stop) const;

  // Without `replace`, a name taken by a different file moves on to the
  // next numbered name (five names in all); one taken by the same bytes
  // gives that file back without sending anything.
  TrovItem upload(const std::filesystem::path& file, const std::string& name,
                  const TrovItem& parent, bool replace, const std::shared_ptr<Progress>& progress,
                  std::stop_token stop) const;

  TrovItem replaceContents(const TrovItem& item, const std::filesystem::path& file,
                           const std::shared_ptr<Progress>& progress, std::stop_token stop) const;

  // Moves first (into `into`, when that is not already the parent), then
  // renames (when `named` is not the item's name); each tries numbered
  // names on a clash. A move that clashes renames the item in place first.
  TrovItem relocate(const TrovItem& item, const std::optional<TrovItem>& into,
                    const std::optional<std::string>& named, std::stop_token stop) const;

  void bin(const TrovItem& item, std::stop_token stop) const;

 private:
  TrovItem readBack(const std::string& name, const TrovItem& parent, const std::string& path,
                    std::stop_token stop) const;
  std::optional<TrovItem> readBackOrNil(const std::string& name, const TrovItem& parent,
                                        const std::string& path, std::stop_token stop) const;
  static bool isTheSameFile(const TrovItem& item, const std::filesystem::path& file);
};

}  // namespace trov
