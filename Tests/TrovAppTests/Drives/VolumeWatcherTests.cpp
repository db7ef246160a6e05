/*
 * Checks what happens between a volume being mounted and the person being asked about it. A mount
 * is judged by its facts first, then its top level is listed repeatedly until it holds still, and
 * the result decides between the sheet and a quiet notification. Most tests script the listings
 * and move a manual clock, so the waits take no real time. The last one mounts a real image in a
 * private mount namespace and is skipped where the system does not allow that.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "Support/MountNamespace.hpp"
#include "TrovApp/Drives/VolumeWatcher.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/QueueStore.hpp"

namespace trov::test {
namespace {

using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// Answers each listing of a volume with the next of its scripted listings,
// the last one over and over.
struct Listings {
  // Both maps are keyed by the volume's path. made counts the listings asked for, so an entry
  // there shows that a settle wait began.
  std::map<std::string, std::vector<Names>> script;
  std::map<std::string, std::size_t> made;
  VolumeWatcher::Lister lister() {
    // The returned function keeps a pointer to this object, which must outlive it.
    return [this](const std::filesystem::path& volume) {
      auto& listings = script[volume.string()];
      const auto n = made[volume.string()]++;
      // With two scripted listings, the third call has n = 2 and is held to index 1, the last. A
      // volume without a script lists as empty.
      return listings.empty() ? Names{} : listings[std::min(n, listings.size() - 1)];
    };
  }
};

TEST(SettledTopLevel, WaitsUntilTheTopLevelHoldsStill) {
  struct Row {
    const char* name;
    std::vector<Names> listings;
    Duration decidedAfter;
    Names answer;
    std::size_t listingsMade;
  };
  std::vector<Names> changing;
  // Twelve different listings outlast the ten that are made; a shorter script would repeat its
  // last one and pass for settled.
  for (int i = 0; i < 12; ++i) changing.push_back({"f" + std::to_string(i)});
  // In the first row the names agree in another order, which counts as still, and the later
  // listing is the answer. Two listings are made by 1500 ms and three by 3000 ms. An empty top
  // level has to be seen three times, since a drive's folders may show up late, as in the third
  // row.
  const std::vector<Row> rows = {
      {"still", {{"DCIM", "MISC"}, {"MISC", "DCIM"}}, 1500ms, {"MISC", "DCIM"}, 2},
      {"empty needs three listings", {{}}, 3000ms, {}, 3},
      {"settles late", {{}, {"DCIM"}, {"DCIM"}}, 3000ms, {"DCIM"}, 3},
      {"never still: the ninth listing at the tenth wake-up", changing, 15000ms, {"f9"}, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own clock and queue, so no timer carries over to the next.
    ManualClock clock;
    ManualMainQueue queue(clock);
    Listings listings;
    listings.script["/media/CARD"] = row.listings;
    std::optional<Names> answer;
    VolumeWatcher::settledTopLevel(queue, "/media/CARD", listings.lister(),
                                   [&](Names names) { answer = std::move(names); });
    // Stops one millisecond short, then takes the last step, which pins the decision to the exact
    // time.
    queue.advance(row.decidedAfter - 1ms);
    EXPECT_FALSE(answer);
    queue.advance(1ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, row.answer);
    EXPECT_EQ(listings.made["/media/CARD"], row.listingsMade);
    EXPECT_FALSE(queue.nextDue()) << "nothing more is scheduled";
  }
}

TEST(SettledTopLevel, ListsWithoutDotNames) {
  TempDir card;
  card.write("DCIM/a.jpg", "a");
  card.write(".Trashes/x", "x");
  card.write("._DCIM", "x");
  EXPECT_EQ(visibleTopLevel(card.path()), Names{"DCIM"});
  // A folder that cannot be listed gives no names instead of an error.
  EXPECT_EQ(visibleTopLevel(card / "missing"), Names{});
}

// Facts of a removable local drive, the kind that is offered; tests change the UUID or name to
// vary it.
VolumeFacts drive(std::optional<std::string> uuid = "0A1B", std::string name = "CARD") {
  return VolumeFacts{
      .name = std::move(name), .uuid = std::move(uuid), .removable = true, .local = true};
}

class VolumeWatcherTest : public ::testing::Test {
 protected:
  // Given an ingest, saves a job for it before the rig starts, so that the model comes up with
  // that ingest in its queue. The watcher is made last because it needs the model.
  AppModel& start(std::optional<IngestInfo> ingest = std::nullopt) {
    if (ingest) {
      TransferJob job{.id = Uuid::random(), .title = "CARD", .destination = "Jobs/A"};
      TransferItem item;
      item.id = Uuid::random();
      item.localPath = "/media/CARD/DCIM/a.jpg";
      item.relativePath = "DCIM/a.jpg";
      item.size = 10;
      job.items = {item};
      job.ingest = ingest;
      rig.bundle.install();  // the saved queue's folder is named after the build
      QueueStore(QueueStore::defaultPath(Folders::under(rig.home.path())), rig.clock).save(job);
    }
    AppModel& model = rig.start();
    watcher = std::make_unique<VolumeWatcher>(rig.queue, model.ref(), listings.lister());
    return model;
  }
  std::vector<std::string> plugLines() {
    std::vector<std::string> out;
    // Matches both forms of the line, the one going on with a colon and the refusal going on with
    // a semicolon.
    for (const auto& line : rig.logLines())
      if (line.find("was plugged in") != std::string::npos) out.push_back(line);
    return out;
  }

  ModelRig rig;
  Listings listings;
  // Declared last and so destroyed first, before the listings its lister points into and the rig
  // whose queue it uses.
  std::unique_ptr<VolumeWatcher> watcher;
};

TEST_F(VolumeWatcherTest, OffersACardWithTheSheetAndADiskQuietlyOncePerMount) {
  AppModel& model = start();
  listings.script["/media/CARD"] = {{"DCIM"}};
  listings.script["/media/DISK"] = {{"Projects"}};
  watcher->mounted("/media/CARD", drive());
  watcher->mounted("/media/CARD", drive());  // told twice: handled once
  watcher->mounted("/media/DISK", drive(std::nullopt, ""));
  // Both drives hold still from their first listing, so one wait of 1500 ms settles the two of
  // them. The DCIM folder is what tells the card from the disk.
  rig.queue.advance(1500ms);

  ASSERT_TRUE(model.pendingIngest.get());
  EXPECT_EQ(model.pendingIngest.get()->volume, "/media/CARD");
  ASSERT_EQ(rig.notifier.posted.size(), 1u);
  EXPECT_EQ(rig.notifier.posted[0].title, "DISK is plugged in");
  EXPECT_EQ(plugLines(), (Names{"\"CARD\" was plugged in: a camera card, asking where it goes",
                                "\"DISK\" was plugged in: a disk, offering quietly"}));

  // Unmounted and mounted again: a new mount, handled again.
  watcher->unmounted("/media/CARD");
  watcher->mounted("/media/CARD", drive());
  rig.queue.advance(1500ms);
  // Two lines from before plus one for the new mount; the repeated call above added none.
  EXPECT_EQ(plugLines().size(), 3u);
}

TEST_F(VolumeWatcherTest, PassesOverFixedVolumesUnreadableOnesAndThoseToldNever) {
  AppModel& model = start();
  model.changeSettings([](AppSettings& s) {
    // Answers are kept by volume UUID, which is how the drives below are matched to them.
    s.rememberedVolumes = std::map<std::string, VolumeRules::Answer>{
        {"0A1B", VolumeRules::Answer::never}, {"5555", VolumeRules::Answer::ask}};
  });
  // Neither this volume nor the next is marked removable, and the third has no facts at all.
  watcher->mounted("/", VolumeFacts{.name = "root", .local = true, .root = true});
  watcher->mounted("/srv/data", VolumeFacts{.name = "data", .local = true});
  watcher->mounted("/media/GONE", std::nullopt);
  watcher->mounted("/media/CARD", drive("0A1B"));
  EXPECT_TRUE(listings.made.empty()) << "no settle wait for any of them";
  // The refusal is logged at once, without the clock moving.
  EXPECT_EQ(plugLines(), Names{"\"CARD\" was plugged in; this computer was told not to offer it"});

  // Remembered as ask: offered as if nothing were remembered.
  listings.script["/media/OTHER"] = {{"DCIM"}};
  watcher->mounted("/media/OTHER", drive("5555", "OTHER"));
  rig.queue.advance(1500ms);
  EXPECT_TRUE(model.pendingIngest.get());
}

TEST_F(VolumeWatcherTest, TheIngestDriveComingBackIsNotOfferedButAnotherAtItsPathIs) {
  AppModel& model = start(
      IngestInfo{.id = 7, .drive = "CARD", .volumePath = "/media/CARD", .volumeUUID = "0A1B"});
  ASSERT_TRUE(model.engine().job.get() && model.engine().job.get()->ingest);
  listings.script["/media/CARD"] = {{"DCIM"}};
  // Same UUID as the job's drive, so this is the card being ingested coming back.
  watcher->mounted("/media/CARD", drive("0A1B"));
  rig.queue.advance(1500ms);
  EXPECT_FALSE(model.pendingIngest.get());
  EXPECT_EQ(plugLines().size(), 1u) << "logged all the same";

  watcher->unmounted("/media/CARD");
  // Same path but another UUID, so the path alone does not make it the ingest's drive. Without the
  // unmount before it, this call would pass for a repeat of the first mount.
  watcher->mounted("/media/CARD", drive("FFFF"));
  rig.queue.advance(1500ms);
  ASSERT_TRUE(model.pendingIngest.get());
  EXPECT_EQ(model.pendingIngest.get()->volume, "/media/CARD");
}

TEST_F(VolumeWatcherTest, NothingHappensOnceTheWatcherIsGone) {
  AppModel& model = start();
  listings.script["/media/CARD"] = {{"DCIM"}};
  watcher->mounted("/media/CARD", drive());
  // The settle wait is still on the queue here; when its time comes it must do nothing, not even
  // log.
  watcher.reset();
  rig.queue.advance(1500ms);
  EXPECT_FALSE(model.pendingIngest.get());
  EXPECT_TRUE(plugLines().empty());
}

// A small ext4 image holding a camera card's folders, on a loop device.
class LoopCard {
 public:
  // Why there can be none here, or nothing.
  std::optional<std::string> make(const std::string& label, const std::string& uuid) {
    if (::access("/sbin/mkfs.ext4", X_OK) != 0 && ::access("/usr/sbin/mkfs.ext4", X_OK) != 0)
      return "mkfs.ext4 is not installed";
    dir_.write("content/DCIM/100NIKON/a.jpg", "jpeg");
    const auto image = dir_ / "card.img";
    // The -d option fills the file system from the folder while making it, so the image need not
    // be mounted for writing.
    const std::string mkfs = "mkfs.ext4 -q -F -L " + label + " -U " + uuid + " -d '" +
                             (dir_ / "content").string() + "' '" + image.string() +
                             "' 4M >/dev/null";
    if (std::system(mkfs.c_str()) != 0) return "mkfs.ext4 could not make an image";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "no /dev/loop-control";
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (number < 0) return "no free loop device";
    device_ = "/dev/loop" + std::to_string(number);
    loop_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (loop_ < 0) return device_ + " has no node (no udev here)";
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    const bool attached = file >= 0 && ::ioctl(loop_, LOOP_SET_FD, file) == 0;
    // An attached loop device keeps its own hold on the image, so this descriptor is no longer
    // needed.
    if (file >= 0) ::close(file);
    if (!attached) return "cannot attach the image to " + device_;
    return std::nullopt;
  }
  ~LoopCard() {
    // loop_ stays -1 when make gave up before opening the device, and there is nothing to detach.
    if (loop_ >= 0) {
      ::ioctl(loop_, LOOP_CLR_FD, 0);
      ::close(loop_);
    }
  }
  const std::string& device() const { return device_; }

 private:
  // Members are destroyed after the destructor's body, so the image file is removed once the
  // device has been told to let go of it.
  TempDir dir_;
  std::string device_;
  int loop_ = -1;
};

TEST_F(VolumeWatcherTest, ACardMountedForRealReachesTheSheet) {
  // Must come before the mounts below, which would otherwise show in the system's own mount table.
  if (const auto why = enterPrivateMountNamespace()) GTEST_SKIP() << *why;
  const std::string uuid = "0b5e7a52-6d7c-4c43-9d3f-2a1c5e0b9f10";
  LoopCard card;
  if (const auto why = card.make("CARD", uuid)) GTEST_SKIP() << *why;
  // Covers /media with an empty writable file system, where the mount point can be created.
  ASSERT_EQ(::mount("tmpfs", "/media", "tmpfs", 0, "size=1m"), 0);
  std::filesystem::create_directories("/media/CARD");
  TempDir disk;
  std::filesystem::create_directories(disk / "by-uuid");
  // Plays the part of /dev/disk/by-uuid, where a link named by the UUID points to the device;
  // Volumes is given this folder to look in.
  std::filesystem::create_symlink(card.device(), disk / "by-uuid" / uuid);

  AppModel& model = rig.start();
  // No lister is passed, so the mounted folder itself is read.
  watcher = std::make_unique<VolumeWatcher>(rig.queue, model.ref());
  const Volumes volumes("/proc/self/mountinfo", disk / "by-uuid", {"/media"});
  int told = 0;
  MountWatch watch(rig.queue, [&](const MountChanges& c) {
    ++told;
    watcher->changed(c, volumes);
  });
  // The watch has to be running before the mount, or the change would go unnoticed.
  ASSERT_TRUE(watch.watching());

  ASSERT_EQ(::mount(card.device().c_str(), "/media/CARD", "ext4", MS_RDONLY, nullptr), 0);
  ASSERT_TRUE(rig.queue.runUntil([&] { return told == 1; })) << "the mount reached the watcher";
  // The mount is real, but the settle wait still follows the rig's clock and has to be moved on by
  // hand.
  rig.queue.advance(1500ms);
  ASSERT_TRUE(model.pendingIngest.get());
  EXPECT_EQ(model.pendingIngest.get()->volume, "/media/CARD");
  EXPECT_EQ(plugLines(), Names{"\"CARD\" was plugged in: a camera card, asking where it goes"});
  // The card goes first, because it is mounted inside the file system that covers /media.
  ASSERT_EQ(::umount("/media/CARD"), 0);
  ::umount("/media");
}

}  // namespace
}  // namespace trov::test
