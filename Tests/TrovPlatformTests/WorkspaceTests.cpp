// Revealing an item: the file manager on a private session bus is asked to
// show it; with none there, its folder is opened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <mutex>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Workspace.hpp"
#include "Support/BusService.hpp"
#include "Support/Eventually.hpp"
#include "Support/PrivateSessionBus.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/TempDir.hpp"

namespace trov::test {
namespace {

// Keeps the URLs of each ShowItems call.
class FileManagerStandIn {
 public:
  // Hands this object to the bus as the pointer showItems gets back as self. The list and its lock
  // are declared before service_, so they are already built when the first call can arrive.
  explicit FileManagerStandIn(const std::string& address)
      : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1", vtable(), this) {}
  bool ready() const { return service_.ready(); }
  // Returns a copy made under the lock, so a test can compare the list while showItems may still
  // be adding to it.
  std::vector<std::string> shown() {
    std::lock_guard hold(lock_);
    return shown_;
  }

 private:
  static int showItems(sd_bus_message* m, void* self, sd_bus_error*) {
    auto& me = *static_cast<FileManagerStandIn*>(self);
    char** urls = nullptr;
    const char* startup = nullptr;
    // Arguments come off the message in signature order: "as" is the array of URLs, then "s" the
    // startup id, which is read and not used.
    if (sd_bus_message_read_strv(m, &urls) < 0 || sd_bus_message_read(m, "s", &startup) < 0)
      return -EINVAL;
    {
      std::lock_guard hold(me.lock_);
      for (char** url = urls; url && *url; ++url) me.shown_.emplace_back(*url);
    }
    // The array and its strings belong to the caller after read_strv, so each string is freed and
    // then the array. An empty list may come as null, which the loops test for and free accepts.
    for (char** url = urls; url && *url; ++url) free(*url);
    free(urls);
    return sd_bus_reply_method_return(m, "");
  }
  // The table is static because sd-bus keeps a pointer to it for as long as the object is
  // registered.
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", &FileManagerStandIn::showItems,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return table;
  }

  std::mutex lock_;
  std::vector<std::string> shown_;
  BusService service_;  // last: it stops answering before the rest goes
};

TEST(Workspace, FileURLsAreEncoded) {
  // Slashes stay, a space becomes %20 and a literal percent sign %25. The é is two bytes in UTF-8,
  // so it gives two escapes, %C3%A9.
  EXPECT_EQ(fileURL("/home/ann/My Card/100%_é.jpg"),
            "file:///home/ann/My%20Card/100%25_%C3%A9.jpg");
}

TEST(Workspace, RevealAsksTheFileManagerElseOpensTheFolder) {
  if (const auto why = PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedVariable use("DBUS_SESSION_BUS_ADDRESS", bus.address());

  // The opener stands in for xdg-open and writes down what it was given.
  TempDir dir;
  const auto opened = dir / "opened";
  // The script writes to a .part file and renames it, so once "opened" exists it is complete.
  // printf '%s' adds no newline, which lets the test compare the content with the path exactly.
  const auto opener =
      dir.write("open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" +
                            opened.string() + ".part' '" + opened.string() + "'\n");
  ::chmod(opener.c_str(), 0755);
  const auto item = dir.write("Jobs/My Card/a.jpg", "jpeg");

  {
    FileManagerStandIn manager(bus.address());
    ASSERT_TRUE(manager.ready());
    XdgWorkspace workspace(opener.string());
    workspace.reveal(item);
    ASSERT_TRUE(eventually([&] { return !manager.shown().empty(); }));
    EXPECT_EQ(manager.shown(), std::vector<std::string>{fileURL(item)});
  }
  EXPECT_FALSE(std::filesystem::exists(opened)) << "the folder is not opened as well";

  XdgWorkspace workspace(opener.string());
  workspace.reveal(item);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened); }));
  EXPECT_EQ(readFile(opened), item.parent_path().string());
}

}  // namespace
}  // namespace trov::test
