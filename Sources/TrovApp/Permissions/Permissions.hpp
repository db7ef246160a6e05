#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/App/AppModelRef.hpp"

namespace trov {

enum class Permission { finder, network, notifications, login, drives };
inline constexpr std::array<Permission, 5> allPermissions = {
    Permission::finder, Permission::network, Permission::notifications, Permission::login,
    Permission::drives};
std::string_view rawValue(Permission permission);

// `unavailable`: the computer has nothing that could grant it (no discovery
// service for the network's row).
enum class PermissionState { on, off, notAsked, whenPlugged, checking, unavailable };
std::string_view rawValue(PermissionState state);

// The permissions the menu-bar panel nags about when they are off.
bool nagsInPanel(Permission permission);

// The permissions checklist as the model uses it. Main queue only.
class Permissions {
 public:
  virtual ~Permissions() = default;

  // A permission may have no entry yet.
  Published<std::map<Permission, PermissionState>> states;

  // Its entry, or checking when there is none.
  PermissionState state(Permission permission) const;

  // What the panel and the menu-bar label ask for: the permissions that nag
  // whose state is exactly off, in the permissions' order.
  std::vector<Permission> panelAsks() const;

  // Held weakly; given during the model's start-up.
  virtual void setModel(AppModelRef model) = 0;
  // What the node browser last said about local-network access; setting a
  // different value starts a refresh.
  virtual std::optional<bool> networkAllowed() const = 0;
  virtual void setNetworkAllowed(std::optional<bool> allowed) = 0;
  // The node browser cannot look at all; the next allowed answer ends it.
  virtual void setNetworkCannotLook() = 0;
  // Reads the states again, unless a refresh is under way.
  virtual void refresh(std::function<void()> done) = 0;
  // Signed in, set-up not done and something off or not asked: asks for the
  // set-up sheet.
  virtual void offerSetupIfNeeded() = 0;
  // Registers opening at login once per computer.
  virtual void openAtLoginIfNeverAsked() = 0;
  // Tells the person once that opening at login waits for approval.
  virtual void sayLoginNeedsApproval() = 0;
  // What a permission row's button does: asks for the permission, or opens
  // the desktop's settings where it is granted.
  virtual void act(Permission permission) = 0;
};

class FakePermissions final : public Permissions {
 public:
  void setModel(AppModelRef m) override { model = m; }
  std::optional<bool> networkAllowed() const override { return network; }
  void setNetworkAllowed(std::optional<bool> allowed) override {
    if (allowed != network) ++refreshes;
    network = allowed;
    cannotLook = false;
  }
  void setNetworkCannotLook() override {
    if (!cannotLook) ++refreshes;
    cannotLook = true;
  }
  void refresh(std::function<void()> done) override {
    ++refreshes;
    if (done) done();
  }
  void offerSetupIfNeeded() override { ++setupOffers; }
  void openAtLoginIfNeverAsked() override { ++loginOffers; }
  void sayLoginNeedsApproval() override { ++approvalNotes; }
  void act(Permission permission) override { acted.push_back(permission); }

  AppModelRef model;
  std::optional<bool> network;
  bool cannotLook = false;
  int refreshes = 0, setupOffers = 0, loginOffers = 0, approvalNotes = 0;
  std::vector<Permission> acted;
};

}  // namespace trov
