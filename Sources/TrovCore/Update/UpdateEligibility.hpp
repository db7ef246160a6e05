#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace trov {

// The facts that decide what the updater may do with this copy.
struct UpdateSite {
  std::string bundleID;
  bool isBundled = false;         // it has an identifier and its path ends in ".app"
  bool munkiInstalled = false;    // the management tool's program is there and executable
  bool munkiManagesTrov = false;  // its manifests or last report name "Trov"
  std::string bundlePath;
  bool bundleWritable = false;
  bool folderWritable = false;  // the folder that holds the bundle
  bool inApplications = false;  // that folder is exactly one of the two install folders

  friend bool operator==(const UpdateSite&, const UpdateSite&) = default;
};

// What the updater does on this machine.
class UpdateRole {
 public:
  enum class Kind { updates, tellsOnly, stepsAside };

  static UpdateRole updates() { return UpdateRole(Kind::updates, {}); }
  static UpdateRole tellsOnly(std::string why) {
    return UpdateRole(Kind::tellsOnly, std::move(why));
  }
  static UpdateRole stepsAside(std::string why) {
    return UpdateRole(Kind::stepsAside, std::move(why));
  }

  Kind kind() const { return kind_; }
  const std::string& why() const { return why_; }
  bool checks() const { return kind_ != Kind::stepsAside; }
  bool swaps() const { return kind_ == Kind::updates; }
  // Updates come from the machine's management tool.
  bool managed() const;

  friend bool operator==(const UpdateRole&, const UpdateRole&) = default;

 private:
  UpdateRole(Kind kind, std::string why) : kind_(kind), why_(std::move(why)) {}
  Kind kind_;
  std::string why_;
};

namespace UpdateEligibility {

inline constexpr std::string_view managedReason = "Munki looks after Trov on this computer";
inline constexpr std::string_view munkiProgram = "/usr/local/munki/managedsoftwareupdate";
inline constexpr std::string_view munkiBase = "/Library/Managed Installs";

// The file-system questions the facts need; tests answer them their own way.
class FileChecks {
 public:
  virtual ~FileChecks() = default;
  virtual bool isExecutableFile(const std::filesystem::path& path) const;
  virtual bool isWritable(const std::filesystem::path& path) const;
};
const FileChecks& systemFileChecks();

// Where this copy is and what counts as an install folder: `systemApps` is
// the machine's (/Applications on a Mac), `userApps` the person's own.
struct Place {
  std::filesystem::path bundlePath;
  std::optional<std::string> bundleID;
  std::filesystem::path systemApps;
  std::filesystem::path userApps;
  std::filesystem::path munkiProgram{UpdateEligibility::munkiProgram};
  std::filesystem::path munkiBase{UpdateEligibility::munkiBase};
};

// Gathers the facts; never fails.
UpdateSite current(const Place& place, const FileChecks& files = systemFileChecks());

// The first rule that applies: no bundle or a test build steps aside, a
// managed copy steps aside, a copy outside the install folders or not the
// person's to replace only tells, any other copy updates.
UpdateRole decide(const UpdateSite& site);

// Whether the management tool's manifests (every file in <base>/manifests)
// or its last report (<base>/ManagedInstallReport.plist) name "Trov".
bool munkiManagesTrov(const std::filesystem::path& base);

}  // namespace UpdateEligibility

}  // namespace trov
