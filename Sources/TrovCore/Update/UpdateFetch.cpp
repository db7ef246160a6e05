#include "TrovCore/Update/UpdateFetch.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/Files.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov {

namespace {

// Thrown from the progress callback to end a download that outgrew its size.
struct TooLong {
  std::int64_t bytes;
};

// Removes a folder and everything in it when it goes away.
class RemovedAfterwards {
 public:
  explicit RemovedAfterwards(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAfterwards() {
    std::error_code ignored;  // nothing more can be done about a folder that stays
    std::filesystem::remove_all(path_, ignored);
  }
  RemovedAfterwards(const RemovedAfterwards&) = delete;
  RemovedAfterwards& operator=(const RemovedAfterwards&) = delete;

 private:
  std::filesystem::path path_;
};

std::string sizeProblem(const std::string& size, std::int64_t wanted) {
  return "the download is " + size + " bytes, not " + std::to_string(wanted);
}

}  // namespace

void UpdateFetch::DownloadWatcher::didWrite(std::int64_t written, std::int64_t expected) {
  const std::int64_t total = expected >= 1 ? expected : bytes_;
  if (total < 1) return;
  const double fraction = std::min(1.0, static_cast<double>(written) / static_cast<double>(total));
  if (fraction - lastSaid_ > 0.02) {
    lastSaid_ = fraction;
    if (progress_) progress_(fraction);
  }
}

UpdateFeed UpdateFetch::feed(const std::string& url, std::stop_token stop) const {
  const HttpResponse answer = session_->data({.url = url, .timeout = Seconds{20}}, stop);
  if (answer.status != 200)
    throw Problem::site("the site answered " + std::to_string(answer.status));
  return UpdateFeed::decode(answer.body, url);
}

std::filesystem::path UpdateFetch::download(const UpdateFeed& feed,
                                            const std::filesystem::path& work,
                                            const Progress& progress, std::stop_token stop) const {
  DownloadWatcher watcher(feed.bytes, progress);
  HttpDownload got;
  try {
    got = session_->download(
        {.url = feed.url, .timeout = Seconds{300}},
        [&](std::int64_t done, std::int64_t expected) {
          if (done > feed.bytes) throw TooLong{done};
          watcher.didWrite(done, expected);
        },
        stop);
  } catch (const TooLong& tooLong) {
    // What had arrived when the download was stopped, already too much.
    throw Problem::site(sizeProblem(std::to_string(tooLong.bytes), feed.bytes));
  }
  if (got.response.status != 200) {
    throw Problem::site("the download answered " + std::to_string(got.response.status));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(got.file.path(), ec);
  if (ec) throw Problem::site(sizeProblem("nothing", feed.bytes));
  if (static_cast<std::int64_t>(size) != feed.bytes) {
    throw Problem::site(sizeProblem(std::to_string(size), feed.bytes));
  }
  const std::filesystem::path archive = work / "Trov.zip";
  std::filesystem::remove(archive, ec);
  std::filesystem::rename(got.file.path(), archive, ec);
  if (ec == std::errc::cross_device_link) {
    // The session's temporary folder lies on another file system.
    ec.clear();
    std::filesystem::copy_file(got.file.path(), archive, ec);
  }
  if (ec) throw std::filesystem::filesystem_error("cannot keep the download", archive, ec);
  if (progress) progress(1.0);
  return archive;
}

void UpdateFetch::unzip(const std::filesystem::path& archive, const std::filesystem::path& into,
                        std::stop_token stop) const {
  try {
    ZipArchive::unpack(archive, into, limits_, stop);
  } catch (const ZipArchive::ArchiveError&) {
    throw Problem::site("the zip would not unpack");
  }
}

TrovVersion UpdateFetch::stage(const UpdateFeed& feed, const Progress& progress,
                               std::stop_token stop) const {
  createFolder(folder_);
  const std::filesystem::path work = folder_ / ("work-" + Uuid::random().uuidString());
  RemovedAfterwards removed(work);
  createFolder(work);
  const std::filesystem::path archive = download(feed, work, progress, stop);
  UpdateVerify::checkFile(archive, feed.sha256, stop);
  const std::filesystem::path unpacked = work / "unpacked";
  createFolder(unpacked);
  unzip(archive, unpacked, stop);
  const std::filesystem::path candidate = unpacked / "Trov.app";
  UpdateVerify::checkApp(candidate, feed.version,
                         UpdateVerify::requirement(Updates::team, AppIdentity::shippingBundleID),
                         keyring_, stop);
  std::error_code ignored;  // there may be no earlier staged build
  std::filesystem::remove_all(stagedApp(), ignored);
  std::filesystem::rename(candidate, stagedApp());
  return feed.version;
}

}  // namespace trov
