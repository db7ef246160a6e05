// HTTPTrovAPI::download: one trov item into a local file, in the background,
// through an office node when an API node has proven itself, else over
// HTTPS (taking a redirect towards a node to the node); every node failure
// is repeated over HTTPS with nodes left out.

#include <cerrno>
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

void report(const DownloadBox& box, std::exception_ptr outcome = nullptr) {
  if (auto handle = box.handle()) handle->finish(std::move(outcome));
}

// What a node failure says, for the person, when even the repeat cannot
// start.
std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LANTransfer::Failure& f) {
    return f.errorDescription();
  } catch (const TrovAPIError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The office node failed.";
  }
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

}  // namespace

struct HTTPTrovAPI::Downloading {
  static std::shared_ptr<TrovDownload> start(HTTPTrovAPI& api, std::int64_t id, const fs::path& to,
                                             bool allowLAN) {
    const std::string token = api.requireToken();
    const std::string component = "api/file/" + std::to_string(id);
    const std::string itemURL =
        appendingPathComponent(api.baseURL_, component).value_or(api.baseURL_ + "/" + component);
    if (allowLAN) {
      // Only a node that a service call has already proven carries a
      // download; a download never probes one itself.
      const auto node = api.lan_->apiNode(api.now());
      if (api.lan_->isAPIVerified(node ? node->host : std::string())) {
        if (auto route = api.lan_->apiRoute(itemURL, api.now()))
          return startThroughNode(api, *route, token, id, to);
      }
    }
    return startOverHTTPS(api, itemURL, token, id, to, allowLAN);
  }

  static std::shared_ptr<TrovDownload> startThroughNode(HTTPTrovAPI& api, LANRoute route,
                                                        std::string token, std::int64_t id,
                                                        fs::path to) {
    auto progress = std::make_shared<Progress>(100);
    auto box = std::make_shared<DownloadBox>();
    std::stop_source stop;
    auto handle =
        std::make_shared<TrovDownload>(progress, [stop]() mutable { stop.request_stop(); });
    box->put(handle);  // before the work can report
    api.downloads_.start(stop, [&api, route = std::move(route), token = std::move(token), id,
                                to = std::move(to), progress, box](std::stop_token stop) {
      nodeTask(api, route, token, id, to, progress, *box, stop);
    });
    return handle;
  }

  static std::shared_ptr<TrovDownload> startOverHTTPS(HTTPTrovAPI& api, std::string itemURL,
                                                      const std::string& token, std::int64_t id,
                                                      fs::path to, bool allowLAN) {
    HttpRequest request;
    request.url = std::move(itemURL);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    const std::int64_t taskID = api.downloads_.newTaskID();
    if (allowLAN) {
      request.allowRedirect = [&api, taskID](const HttpRedirect& redirect) {
        return api.redirects_.willPerformRedirection(taskID, redirect);
      };
    }

    auto progress = std::make_shared<Progress>(0);
    auto box = std::make_shared<DownloadBox>();
    std::stop_source stop;
    auto handle =
        std::make_shared<TrovDownload>(progress, [stop]() mutable { stop.request_stop(); });
    handle->setTaskID(taskID);
    box->put(handle);
    if (allowLAN) api.redirects_.watch(taskID);
    api.downloads_.start(stop, [&api, request = std::move(request), id, to = std::move(to),
                                progress, box](std::stop_token stop) {
      std::optional<HttpDownload> got;
      std::exception_ptr error;
      try {
        got = api.session_->download(
            request,
            [progress](std::int64_t done, std::int64_t expected) {
              if (expected >= 0) progress->setTotalUnitCount(expected);
              progress->setCompletedUnitCount(done);
            },
            stop);
      } catch (...) {
        error = std::current_exception();
      }
      completion(api, id, to, *box, std::move(got), error, stop);
    });
    return handle;
  }

  // The GET through the API node, which answers with a redirect to where
  // the file can be fetched.
  static void nodeTask(HTTPTrovAPI& api, const LANRoute& route, const std::string& token,
                       std::int64_t id, const fs::path& to,
                       const std::shared_ptr<Progress>& progress, const DownloadBox& box,
                       std::stop_token stop) {
    try {
      const auto answer = api.nodeRequest_("GET", route, {{"Authorization", "Bearer " + token}},
                                           std::nullopt, stop);
      const auto location = answer.headers.find("location");
      if (isRedirect(answer.status) && location != answer.headers.end() &&
          UrlComponents::parse(location->second)) {
        const std::string& target = location->second;
        if (auto fileRoute = api.lan_->route(target, api.now())) {
          const auto got = api.nodes_->get(*fileRoute, to, progress.get(), stop);
          if (!isSuccess(got.status)) throw LANTransfer::Failure::status(got.status, "");
        } else {
          plainFetch(api, target, to, *progress, stop);
        }
        return report(box);
      }
      throw LANTransfer::Failure::badAnswer("file " + std::to_string(id) + " answered " +
                                            std::to_string(answer.status));
    } catch (...) {
      nodeFailed(api, route.host, id, to, *progress, 100, box, stop, std::current_exception());
    }
  }

  // Runs where the session's download ended, on the download's thread.
  static void completion(HTTPTrovAPI& api, std::int64_t id, const fs::path& to,
                         const DownloadBox& box, std::optional<HttpDownload> got,
                         std::exception_ptr error, std::stop_token stop) {
    const auto handle = box.handle();
    if (auto route = api.redirects_.completed(handle ? handle->taskID() : -1)) {
      // The redirect to a node was refused: the file comes from the node.
      return redirectedFetch(api, *route, id, to, box, stop);
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const Cancelled&) {
        return report(box, std::make_exception_ptr(Cancelled()));
      } catch (const UrlError& e) {
        if (e.code() == UrlErrorCode::cancelled)
          return report(box, std::make_exception_ptr(Cancelled()));
        return report(box, std::make_exception_ptr(TrovAPIError::transport(describeURLError(e))));
      } catch (const std::exception& e) {
        return report(box, std::make_exception_ptr(TrovAPIError::transport(describeURLError(e))));
      }
    }
    const int status = got->response.status;
    if (got->file.path().empty()) {
      return report(box, std::make_exception_ptr(TrovAPIError::badResponse(
                             "the trov sent no file for " + std::to_string(id))));
    }
    if (!isSuccess(status)) {
      const std::string body = readFile(got->file.path()).value_or("");
      return report(box, std::make_exception_ptr(serverErrorFor(status, body)));
    }
    // A cancelled download leaves the destination alone, also when its
    // bytes came in just before the cancellation.
    if (stop.stop_requested()) return report(box, std::make_exception_ptr(Cancelled()));
    try {
      putInPlace(got->file, to);
    } catch (const std::exception& e) {
      return report(box, std::make_exception_ptr(TrovAPIError::transport(
                             "Could not put the downloaded file in place: " + placeFailure(e))));
    }
    report(box);
  }

  static void redirectedFetch(HTTPTrovAPI& api, const LANRoute& route, std::int64_t id,
                              const fs::path& to, const DownloadBox& box, std::stop_token stop) {
    const auto handle = box.handle();
    const auto progress = handle ? handle->progress() : std::make_shared<Progress>(100);
    try {
      const auto got = api.nodes_->get(route, to, progress.get(), stop);
      if (!isSuccess(got.status)) throw LANTransfer::Failure::status(got.status, "");
      report(box);
    } catch (...) {
      nodeFailed(api, route.host, id, to, *progress, progress->totalUnitCount(), box, stop,
                 std::current_exception());
    }
  }

  // A node let the download down: unless the download was cancelled, the
  // node is kept out for a while and the whole download repeated over
  // HTTPS, whose outcome becomes this download's.
  static void nodeFailed(HTTPTrovAPI& api, const std::string& host, std::int64_t id,
                         const fs::path& to, Progress& progress, std::int64_t pending,
                         const DownloadBox& box, std::stop_token stop, std::exception_ptr failure) {
    if (stop.stop_requested()) return report(box, std::make_exception_ptr(Cancelled()));
    try {
      std::rethrow_exception(failure);
    } catch (const Cancelled&) {
      return report(box, failure);
    } catch (...) {
    }
    api.lan_->markBad(host, api.now());
    std::shared_ptr<TrovDownload> repeat;
    try {
      repeat = start(api, id, to, false);
    } catch (...) {
      return report(box,
                    std::make_exception_ptr(TrovAPIError::transport(describeFailure(failure))));
    }
    progress.addChild(repeat->progress(), pending);
    try {
      repeat->value(stop);  // a stop of this download stops the repeat too
      report(box);
    } catch (...) {
      report(box, std::current_exception());
    }
  }

  // A file from a redirect target that no node serves: no token goes there.
  static void plainFetch(HTTPTrovAPI& api, const std::string& url, const fs::path& to,
                         Progress& progress, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    HttpDownload got = api.session_->download(request, {}, stop);
    if (!isSuccess(got.response.status)) throw serverErrorFor(got.response.status, "");
    if (stop.stop_requested()) throw Cancelled();
    putInPlace(got.file, to);
    progress.setCompletedUnitCount(progress.totalUnitCount());
  }
};

std::shared_ptr<TrovDownload> HTTPTrovAPI::download(std::int64_t id, const fs::path& to) {
  return Downloading::start(*this, id, to, true);
}

}  // namespace trov
