/*
 * Fetches the version file, and brings a build from the site to its staged place in the update
 * folder. stage runs the whole path: download puts Trov.zip into a fresh working folder, its hash
 * is checked before unzip unpacks it, the app inside is checked, and then it is renamed to
 * stagedApp(). boundRequest and PaceWatch hold both network calls to their limits by throwing out
 * of the session's callbacks. The methods share the folder on disk, so clearLeftovers must not run
 * beside a stage.
 */
#include "TrovCore/Update/UpdateFetch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

#include "Platform/Files.hpp"
#include "Platform/Text.hpp"
#include "Platform/UrlComponents.hpp"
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

// stage names its working folders with this, and clearLeftovers finds them by it.
constexpr std::string_view kWorkPrefix = "work-";

// Removes a folder and everything in it when it goes away; one that stays
// is cleared away at the updater's next start.
class RemovedAfterwards {
 public:
  explicit RemovedAfterwards(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAfterwards() { removeTree(path_); }
  RemovedAfterwards(const RemovedAfterwards&) = delete;
  RemovedAfterwards& operator=(const RemovedAfterwards&) = delete;

 private:
  std::filesystem::path path_;
};

std::string sizeProblem(const std::string& size, std::int64_t wanted) {
  return "the download is " + size + " bytes, not " + std::to_string(wanted);
}

std::string wholeSeconds(Seconds seconds) {
  // Rounded up, so a limit of 0.5 is told as 1 second, not 0.
  return std::to_string(static_cast<long long>(std::ceil(seconds.count())));
}

// Ends a call (`what`: "the version file", "the download") that takes
// longer than its pace allows, comes in more slowly, or grows past `most`
// bytes (0: no bound), saying which.
class PaceWatch {
 public:
  PaceWatch(std::string what, const UpdateFetch::Pace& pace, std::int64_t most)
      : what_(std::move(what)), pace_(pace), most_(most) {}

  // Takes the running byte count as the answer comes in. The pace is judged over whole stretches:
  // at 512 bytes a second over 20 s, a stretch that brought 10,000 bytes ran at 500 and throws,
  // while 10,240 passes.
  void operator()(std::int64_t received) {
    const auto now = std::chrono::steady_clock::now();
    checkSize(received);
    if (pace_.deadline && now - started_ > *pace_.deadline) {
      throw UpdateFetch::Problem::site(what_ + " took longer than " +
                                       wholeSeconds(*pace_.deadline) + " seconds");
    }
    // Without this the difference below would be negative: a stretch begun at 5000 and a new count
    // of 100 would give -4900 bytes.
    if (received < stretchStartBytes_) stretchStartBytes_ = 0;  // a redirect began anew
    if (now - stretchStart_ >= pace_.over) {
      const double rate = static_cast<double>(received - stretchStartBytes_) /
                          std::chrono::duration<double>(now - stretchStart_).count();
      if (rate < static_cast<double>(pace_.leastRate)) {
        throw UpdateFetch::Problem::site(what_ + " came in slower than " +
                                         std::to_string(pace_.leastRate) + " bytes a second");
      }
      // The next stretch is measured afresh, so a fast start cannot make up for a later stall.
      stretchStart_ = now;
      stretchStartBytes_ = received;
    }
  }

  void checkSize(std::int64_t received) const {
    if (most_ > 0 && received > most_) {
      throw UpdateFetch::Problem::site(what_ + " is larger than " + std::to_string(most_) +
                                       " bytes");
    }
  }

 private:
  std::string what_;
  UpdateFetch::Pace pace_;
  std::int64_t most_;
  // Time runs from construction, so a watch serves one call and is made just before it.
  // stretchStart_ copies started_ and must stay declared after it.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point stretchStart_ = started_;
  std::int64_t stretchStartBytes_ = 0;
};

// A request that follows at most `most` redirects, each only to an https
// address, and that `watch` keeps to its bounds.
HttpRequest boundRequest(const std::string& url, Seconds idle, int most, const std::string& what,
                         PaceWatch& watch) {
  // The request holds `watch` by reference and must not outlive it. The hop count sits behind a
  // shared_ptr so that copies of the callback count together; with `most` at 10, the eleventh
  // redirect throws.
  return HttpRequest{
      .url = url,
      .timeout = idle,
      .allowRedirect =
          [what, most, hops = std::make_shared<int>(0)](const HttpRedirect& redirect) {
            const auto to = UrlComponents::parse(redirect.to);
            if (!to || to->scheme != "https") {  // the scheme comes lower-cased
              throw UpdateFetch::Problem::site(what + " was redirected to " +
                                               quotedForLog(redirect.to) + ", which is not https");
            }
            if (++*hops > most) {
              throw UpdateFetch::Problem::site(what + " was redirected more than " +
                                               std::to_string(most) + " times");
            }
            return true;
          },
      .watch = [&watch](std::int64_t received) { watch(received); },
      .keepHeaders = false,
  };
}

}  // namespace

// The server's length wins over the feed's. Of 1000 bytes, 20 give 0.02 and stay silent, while 21
// give 0.021 and are told. A fraction below the last one told, as when a count starts anew, is
// passed over, so progress does not run backwards.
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
  const std::string what = "the version file";
  PaceWatch watch(what, network_.feed, network_.mostFeedBytes);
  const HttpResponse answer =
      session_->data(boundRequest(url, Seconds{20}, network_.mostRedirects, what, watch), stop);
  if (answer.status != 200)
    throw Problem::site("the site answered " + std::to_string(answer.status));
  // The last of the answer may have come after the watch's last look.
  watch.checkSize(static_cast<std::int64_t>(answer.body.size()));
  // This passes the address first asked for, not the end of a redirect, so the build's address
  // must be on that host.
  return UpdateFeed::decode(answer.body, url);
}

std::filesystem::path UpdateFetch::download(const UpdateFeed& feed,
                                            const std::filesystem::path& work,
                                            const Progress& progress, std::stop_token stop) const {
  DownloadWatcher watcher(feed.bytes, progress);
  const std::string what = "the download";
  // 0 leaves the size to the progress callback below, which stops the download once it exceeds
  // feed.bytes.
  PaceWatch watch(what, network_.download, 0);
  HttpRequest request = boundRequest(feed.url, Seconds{300}, network_.mostRedirects, what, watch);
  // Made in the working folder: a download cut short goes with it.
  request.downloadFolder = work;
  HttpDownload got;
  try {
    got = session_->download(
        request,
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
  // Measured on disk, because a download that ended too early passes the callback's test.
  const auto size = std::filesystem::file_size(got.file.path(), ec);
  if (ec) throw Problem::site(sizeProblem("nothing", feed.bytes));
  if (static_cast<std::int64_t>(size) != feed.bytes) {
    throw Problem::site(sizeProblem(std::to_string(size), feed.bytes));
  }
  const std::filesystem::path archive = work / "Trov.zip";
  std::filesystem::remove(archive, ec);
  std::filesystem::rename(got.file.path(), archive, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot keep the download", archive, ec);
  // The watcher may have stayed silent over the last 2 %, so the end is told here.
  if (progress) progress(1.0);
  return archive;
}

void UpdateFetch::unzip(const std::filesystem::path& archive, const std::filesystem::path& into,
                        std::stop_token stop) const {
  try {
    ZipArchive::unpack(archive, into, limits_, stop);
  } catch (const ZipArchive::ArchiveError& e) {
    throw Problem::site("the zip would not unpack (" + std::string(e.what()) + ")");
  }
}

void UpdateFetch::clearLeftovers() const {
  std::error_code ec;
  std::vector<std::filesystem::path> leftovers;
  // Collected first and removed afterwards, because deleting entries while a directory is being
  // read leaves it unspecified what the iterator sees. A folder that cannot be opened sets ec and
  // gives no leftovers.
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kWorkPrefix)) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) removeTree(leftover);
}

TrovVersion UpdateFetch::stage(const UpdateFeed& feed, const Progress& progress,
                               std::stop_token stop) const {
  createFolder(folder_);
  const std::filesystem::path work =
      folder_ / (std::string(kWorkPrefix) + Uuid::random().uuidString());
  // Set up before the folder is made, so that it is cleared on the way out even when a later step
  // throws.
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
  // Reached once the checks have passed, so a refused build leaves the earlier staged one in
  // place. That one must go first, since a rename cannot replace a folder that has contents.
  removeTree(stagedApp());  // there may be no earlier staged build
  std::filesystem::rename(candidate, stagedApp());
  return feed.version;
}

}  // namespace trov
