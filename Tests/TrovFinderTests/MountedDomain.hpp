#pragma once

// One domain mounted in the test's own process against the local trov
// service, which a test can stop and start again as a host restart does:
// the unsent folder and the registry stay, the table of nodes goes.

#include <sys/mount.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "MountRig.hpp"

namespace trov::test {

class MountedDomain : public ::testing::Test {
 protected:
  MountedDomain() = default;
  explicit MountedDomain(LocalTrovService::Options service) : rig(std::move(service)) {}

  void SetUp() override {
    domain = rig.registry.add("trov-test", "Example Films");
    root = domain.visibleFolder;
    start();
    if (why) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    mount.reset();
    ::umount2(domain.visibleFolder.c_str(), MNT_DETACH);  // after a failure part-way
  }

  // Mounts the domain with a fresh host; `why` says when it could not.
  void start() {
    FuseDomainMount::Options options;
    options.changesEvery = std::chrono::hours(1);  // the tests signal
    options.stopGrace = stopGrace;
    options.newFileHold = newFileHold;
    options.setAsideIn = setAsideIn;
    options.log = [this](const std::string& line) {
      rig.log->write({LogLevel::info, "host", "mount", line});
    };
    mount = std::make_unique<FuseDomainMount>(domain, rig.maker(), options);
    why = mountOrWhy(*mount);
  }
  // Ends the host once its uploads have ended, and starts a new one, which
  // sends what was left noted and lists everything afresh.
  void restart() {
    mount->waitForUploads();
    mount.reset();
    start();
    ASSERT_FALSE(why) << *why;
    settle();
  }
  // Waits until the host has sent all it can and the service has checked it.
  void settle() {
    mount->waitForUploads();
    rig.service.waitForChecks();
  }

  // The entries of a folder, as `ls -A` lists them.
  static std::set<std::string> listed(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      names.insert(entry.path().filename().string());
    return names;
  }
  // The names in a folder of the service's own store.
  std::set<std::string> held(const std::string& trovFolder) const {
    return listed(rig.service.filesFolder() / trovFolder);
  }
  // The files in the domain's unsent folder (contents and notes).
  std::set<std::string> unsentFiles() const { return listed(domain.unsentFolder); }
  static std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  bool logged(const std::string& part) const { return !linesWith(part).empty(); }
  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> lines;
    for (const auto& m : rig.log->messages())
      if (m.find(part) != std::string::npos) lines.push_back(m);
    return lines;
  }

  TrovRig rig;
  RegisteredDomain domain;
  std::unique_ptr<FuseDomainMount> mount;
  std::optional<std::string> why;
  std::filesystem::path root;
  std::chrono::milliseconds stopGrace{10000};  // of the next host started
  NewFileHold newFileHold;                     // of the next host started
  // Where the host keeps the bytes of notes that cannot stand.
  std::filesystem::path setAsideIn = rig.dir.path() / "home" / "Downloads";
};

}  // namespace trov::test
