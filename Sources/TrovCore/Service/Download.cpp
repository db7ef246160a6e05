// HTTPTrovAPI::download: one trov item into a local file, in the background,
// through an office node when an API node has proven itself, else over
// HTTPS (taking a redirect towards a node to the node); every node failure
// is repeated over HTTPS with nodes left out.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Progress.hpp"
#include "Platform/UrlComponents.hpp"
#include "Platform/UrlReference.hpp"
#include "TrovCore/Service/CaughtError.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Service/TrovDownload.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;

bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Replaces `to` with the downloaded file, making its folder first. Throws
// std::filesystem::filesystem_error.
void putInPlace(const DownloadedFile& downloaded, const fs::path& to) {
  std::error_code ignored;
  fs::remove(to, ignored);  // a file that cannot be removed fails the move below
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  std::error_code moved;
  fs::rename(downloaded.path(), to, moved);
  if (moved == std::errc::cross_device_link) {
    // The session's temporary folder lies on another file system.
    fs::copy_file(downloaded.path(), to, fs::copy_options::overwrite_existing);
  } else if (moved) {
    throw fs::filesystem_error("cannot move the downloaded file", downloaded.path(), to, moved);
  }
}

std::string placeFailure(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) return f->code().message();
  return e.what();
}

// Keeps a progress's total at the announced length and its count at the
// bytes received.
HttpProgress following(std::shared_ptr<Progress> progress) {
  return [progress = std::move(progress)](std::int64_t done, std::int64_t expected) {
    if (expected >= 0) progress->setTotalUnitCount(expected);
    progress->setCompletedUnitCount(done);
  };
}

}  // namespace

// All of one download runs on one thread of the client's download group and
// ends by reporting its one outcome to the handle.
struct HTTPTrovAPI::Downloading {
  HTTPTrovAPI& api;
  std::int64_t id;
  fs::path to;
  std::string itemURL;
  std::stop_token stop;

  static std::shared_ptr<TrovDownload> start(HTTPTrovAPI& api, std::int64_t id,
                                             const fs::path& to) {
    std::string token = api.requireToken();
    const std::string component = "api/file/" + std::to_string(id);
    std::string itemURL =
        appendingPathComponent(api.baseURL_, component).value_or(api.baseURL_ + "/" + component);
    // Only a node that a service call has already proven carries a
    // download; a download never probes one itself.
    std::optional<LANRoute> route;
    const auto node = api.lan_->apiNode(api.now());
    if (api.lan_->isAPIVerified(node ? node->host : std::string()))
      route = api.lan_->apiRoute(itemURL, api.now());

    auto progress = std::make_shared<Progress>(route ? 100 : 0);
    auto box = std::make_shared<DownloadBox>();
    std::stop_source stop;
    auto handle =
        std::make_shared<TrovDownload>(progress, [stop]() mutable { stop.request_stop(); });
    std::int64_t taskID = -1;  // a download a node carries has no session task
    if (!route) {
      taskID = api.nextTaskID_.fetch_add(1) + 1;
      handle->setTaskID(taskID);
      api.redirects_.watch(taskID);
    }
    box->put(handle);  // before the work can report
    api.downloads_.start(
        [&api, id, to, itemURL = std::move(itemURL), token = std::move(token), route, taskID,
         progress, box](std::stop_token stop) {
          const Downloading download{api, id, to, itemURL, stop};
          std::exception_ptr outcome;
          try {
            download.run(route, token, taskID, progress);
          } catch (...) {
            outcome = clientError(std::current_exception(), stop);
          }
          if (auto handle = box->handle()) handle->finish(outcome);
        },
        stop);
    return handle;
  }

  // What a download ends with: Cancelled, or a TrovAPIError.
  static std::exception_ptr clientError(const std::exception_ptr& error, std::stop_token stop) {
    try {
      throwAsClientError(error, stop);
    } catch (...) {
      return std::current_exception();
    }
  }

  void run(const std::optional<LANRoute>& route, const std::string& token, std::int64_t taskID,
           const std::shared_ptr<Progress>& progress) const {
    api.nodeFirst_.carry(
        route, NodeFirst::Blame::everyFailure,
        [&](const LANRoute& apiNode) { throughNode(apiNode, token, *progress); },
        [&](const std::exception_ptr& nodeFailure) {
          if (nodeFailure) return repeat(*progress, 100, nodeFailure);
          overHTTPS(token, taskID, progress);
        },
        stop);
  }

  // The GET through the API node, which answers with a redirect to where
  // the file can be fetched.
  void throughNode(const LANRoute& route, const std::string& token, Progress& progress) const {
    const auto answer =
        api.nodeRequest_("GET", route, {{"Authorization", "Bearer " + token}}, std::nullopt, stop);
    const auto location = answer.headers.find("location");
    if (!isRedirect(answer.status) || location == answer.headers.end() ||
        !UrlComponents::parse(location->second)) {
      throw LANTransfer::Failure::badAnswer("file " + std::to_string(id) + " answered " +
                                            std::to_string(answer.status));
    }
    const std::string& target = location->second;
    if (auto fileRoute = api.lan_->route(target, api.now())) {
      const auto got = api.nodes_->get(*fileRoute, to, &progress, stop);
      if (!isSuccess(got.status)) throw LANTransfer::Failure::status(got.status, "");
      return;
    }
    // A redirect target that no node serves: no token goes there.
    HttpDownload got = api.session_->download({.url = target}, {}, stop);
    if (!isSuccess(got.response.status)) throw serverErrorFor(got.response.status, "");
    if (stop.stop_requested()) throw Cancelled();
    putInPlace(got.file, to);
    progress.setCompletedUnitCount(progress.totalUnitCount());
  }

  // Over HTTPS. With a task identifier the session's redirects towards a
  // node are refused and the file is fetched from that node instead.
  void overHTTPS(const std::string& token, std::int64_t taskID,
                 const std::shared_ptr<Progress>& progress) const {
    HttpRequest request;
    request.url = itemURL;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    // The file's bytes land in the session's file as they come: the
    // progress names it, so a reader may take them before the end (the
    // counts are then bytes; only a 2xx answer's body is named).
    request.bodyFile = [progress](const fs::path& file) { progress->setFileURL(file); };
    if (taskID >= 0) {
      request.allowRedirect = [this, taskID](const HttpRedirect& redirect) {
        return api.redirects_.willPerformRedirection(taskID, redirect);
      };
    }
    std::optional<HttpDownload> got;
    std::exception_ptr error;
    try {
      got = api.session_->download(request, following(progress), stop);
    } catch (...) {
      error = std::current_exception();
    }
    if (taskID >= 0) {
      if (auto nodeRoute = api.redirects_.completed(taskID)) {
        // The redirect to a node was refused: the file comes from the node.
        return api.nodeFirst_.carry(
            nodeRoute, NodeFirst::Blame::everyFailure,
            [&](const LANRoute& route) {
              const auto fetched = api.nodes_->get(route, to, progress.get(), stop);
              if (!isSuccess(fetched.status))
                throw LANTransfer::Failure::status(fetched.status, "");
            },
            [&](const std::exception_ptr& nodeFailure) {
              repeat(*progress, progress->totalUnitCount(), nodeFailure);
            },
            stop);
      }
    }
    if (error) throwAsClientError(error, stop);
    if (got->file.path().empty())
      throw TrovAPIError::badResponse("the trov sent no file for " + std::to_string(id));
    const int status = got->response.status;
    if (!isSuccess(status)) throw serverErrorFor(status, readFile(got->file.path()).value_or(""));
    // A cancelled download leaves the destination alone, also when its
    // bytes came in just before the cancellation.
    if (stop.stop_requested()) throw Cancelled();
    try {
      putInPlace(got->file, to);
    } catch (const std::exception& e) {
      throw TrovAPIError::transport("Could not put the downloaded file in place: " +
                                    placeFailure(e));
    }
  }

  // A node let the download down: the whole download again over HTTPS with
  // nodes left out, its progress a child of the failed route's.
  void repeat(Progress& parent, std::int64_t pending, const std::exception_ptr& nodeFailure) const {
    const auto token = api.tokenProvider_ ? api.tokenProvider_() : std::nullopt;
    if (!token) throw TrovAPIError::transport(CaughtError::of(nodeFailure).description);
    auto progress = std::make_shared<Progress>(0);
    parent.addChild(progress, pending);
    overHTTPS(*token, -1, progress);
  }
};

std::shared_ptr<TrovDownload> HTTPTrovAPI::download(std::int64_t id, const fs::path& to) {
  return Downloading::start(*this, id, to);
}

}  // namespace trov
