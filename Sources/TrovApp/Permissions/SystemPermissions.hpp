#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovCore/Model/LoginItemPolicy.hpp"

namespace trov {

// Where each permission's settings live; the opener decides what opening
// one means here.
namespace SettingsAddress {
inline constexpr const char* network =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";
inline constexpr const char* notificationsPrefix =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=";
inline constexpr const char* drives =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";
inline constexpr const char* loginItems = "x-apple.systempreferences:com.apple.LoginItems-Settings";
}  // namespace SettingsAddress

// What the checklist reads from and asks of the system, each behind a
// function so that tests can stand in for it.
struct PermissionProbes {
  // Answers on the main queue whether notifications may be shown.
  std::function<void(std::function<void(PermissionState)>)> notifications;
  std::function<LoginItemPolicy::Status()> loginStatus;
  // Registers opening at login; the failure's sentence, or none.
  std::function<std::optional<std::string>()> registerLogin;
  // The first local, removable drive that is plugged in.
  std::function<std::optional<std::filesystem::path>()> pluggedInDrive;
  // Whether the folder can be listed: none when it failed for another reason
  // than a refusal.
  std::function<std::optional<bool>(const std::filesystem::path&)> canRead;
  std::function<void(const std::string& address)> openSettings;
};

// The permissions checklist over the probes. Main queue only.
class SystemPermissions final : public Permissions {
 public:
  explicit SystemPermissions(MainQueue& queue, PermissionProbes probes);

  // Follows the model's file-manager mount and sign-in from then on.
  void setModel(AppModelRef model) override;
  std::optional<bool> networkAllowed() const override { return network_; }
  void setNetworkCannotLook() override;
  void setNetworkAllowed(std::optional<bool> allowed) override;
  void refresh(std::function<void()> done) override;
  void offerSetupIfNeeded() override;
  void act(Permission permission) override;
  void openAtLoginIfNeverAsked() override;
  void sayLoginNeedsApproval() override;

  // Listing a folder: refused (EACCES, EPERM) is false, other failures none.
  static std::optional<bool> canRead(const std::filesystem::path& folder);

 private:
  PermissionState drivesState();
  void refreshLater();

  MainQueue& queue_;
  PermissionProbes probes_;
  AppModelRef model_;
  std::optional<bool> network_;
  bool cannotLook_ = false;
  bool refreshing_ = false;
  // A change that came while a refresh ran: read again when it ends.
  bool again_ = false;
  std::vector<Subscription> following_;
  std::shared_ptr<SystemPermissions* const> self_;
};

}  // namespace trov
