/*
 * Runs the Linux permission probes against real files and a private message bus, so the desktop it
 * runs on has no say in the result. One test installs an autostart entry in a temporary folder and
 * reads its status back after each change to the file. The other asks about notifications before
 * and after a service takes the name on the bus, then checks which settings requests reach the
 * workspace.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "Platform/Files.hpp"
#include "Support/BusService.hpp"
#include "Support/FakeWorkspace.hpp"
#include "Support/PrivateSessionBus.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/Permissions/LinuxProbes.hpp"

namespace trov::test {
namespace {

TEST(AutostartEntry, IsTheLoginItem) {
  TempDir home;
  const AutostartEntry entry{.file = home / "autostart/trov.desktop",
                             .program = "/opt/Trov \"1\"/trov"};
  EXPECT_EQ(entry.status(), LoginItemPolicy::Status::notRegistered);
  EXPECT_EQ(entry.install(), std::nullopt);
  EXPECT_EQ(entry.status(), LoginItemPolicy::Status::enabled);
  const auto text = readFile(entry.file);
  ASSERT_TRUE(text);
  // The program path holds a space and two quotes, so the Exec value is quoted as a whole and each
  // inner quote gets a backslash.
  EXPECT_NE(text->find("Exec=\"/opt/Trov \\\"1\\\"/trov\"\n"), std::string::npos) << *text;

  // Hidden by the person: waiting for their approval.
  writeFileAtomically(entry.file, *text + "Hidden=true\n");
  EXPECT_EQ(entry.status(), LoginItemPolicy::Status::requiresApproval);

  // The parent of this path is the regular file written above, so no folder can be made there and
  // install() has to fail.
  const AutostartEntry blocked{.file = home / "autostart/trov.desktop/inside.desktop",
                               .program = "/opt/trov"};
  EXPECT_TRUE(blocked.install()) << "a failure carries its sentence";
}

int serverInformation(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "stand-in", "test", "1", "1.2");
}

TEST(LinuxProbes, NotificationsAreOnWhenAServiceAnswersOnTheSessionBus) {
  if (const auto why = PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // From here the session bus is the private one, where nobody owns the notifications name until
  // the service below starts.
  ScopedVariable use("DBUS_SESSION_BUS_ADDRESS", bus.address());
  ManualClock clock;
  ManualMainQueue queue(clock);
  FakeWorkspace workspace;
  TempDir home;
  auto probes = linuxProbes(queue, workspace, {.file = home / "autostart/trov.desktop"});
  // The answer arrives through a callback, so the queue is run until it is there.
  const auto ask = [&] {
    std::optional<PermissionState> answer;
    probes.notifications([&](PermissionState s) { answer = s; });
    EXPECT_TRUE(queue.runUntil([&] { return answer.has_value(); }));
    return answer;
  };
  EXPECT_EQ(ask(), PermissionState::off);

  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", serverInformation,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  BusService service(bus.address(), "org.freedesktop.Notifications",
                     "/org/freedesktop/Notifications", "org.freedesktop.Notifications", table,
                     nullptr);
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(ask(), PermissionState::on);

  // Only the login items have a place to open: the autostart folder.
  probes.openSettings(SettingsAddress::network);
  probes.openSettings(SettingsAddress::loginItems);
  EXPECT_EQ(workspace.opened, std::vector<std::string>{(home / "autostart").string()});
}

}  // namespace
}  // namespace trov::test
