/*
 * Carries the service's JSON requests, through an office node when one may take them and otherwise
 * through the client's own HTTP session. send() writes the body's text, sendText() resolves the
 * path and builds the request, lanAPIRoute() looks for a node and makes an unproven one prove
 * itself, and nodeFirst_ is given both exchanges to run. Chunk addresses and the stall rule are
 * the changing state here, kept under chunkLock_; chunkTarget() turns a remembered address, or
 * else the base URL, into the URL of one chunk.
 */
#include "TrovCore/Service/HTTPTrovAPI.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "Platform/Cancelled.hpp"
#include "Platform/Json.hpp"
#include "Platform/TlsStream.hpp"
#include "Platform/UnicodeText.hpp"
#include "Platform/UrlComponents.hpp"
#include "Platform/UrlReference.hpp"

namespace trov {

namespace {

// Set on each request that sendText() builds, in place of the session's general 90 seconds.
constexpr Seconds kRequestTimeout{60.0};

// Overwrites the headers, time-outs and connection limit of the given configuration and keeps the
// rest of it, such as the trust anchors. The resource time-out of 604'800 seconds is 7 days of
// 86'400 seconds.
HttpSession::Configuration sessionConfiguration(HttpSession::Configuration configuration,
                                                const std::string& via) {
  configuration.additionalHeaders = {{"User-Agent", HTTPTrovAPI::userAgent}, {"X-Trov-Via", via}};
  configuration.requestTimeout = Seconds(90.0);
  configuration.resourceTimeout = Seconds(604'800.0);
  configuration.maxConnectionsPerHost = 6;
  return configuration;
}

// The connector of the office nodes, made at their first connection: it
// reads the system's trust store, which costs more CPU than sending a
// thousand small files, and most clients never meet a node.
class LazyTls final : public TlsConnector {
 public:
  std::unique_ptr<TlsStream> connect(const TlsEndpoint& endpoint,
                                     std::stop_token stop) const override {
    // If making the connector throws, the flag stays unset and the next connection tries again.
    // The read below needs no lock, because call_once returns only after connector_ has been
    // stored.
    std::call_once(made_, [&] { connector_ = makeTlsConnector(); });
    return connector_->connect(endpoint, stop);
  }

 private:
  mutable std::once_flag made_;
  mutable std::shared_ptr<const TlsConnector> connector_;
};

// JSON cannot carry a number that is not finite; nlohmann would quietly
// write null in its place.
bool isEncodable(const Json& j) {
  // Arrays and objects are searched to their full depth, so one infinite number deep inside
  // refuses the whole body.
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& element : j) {
      if (!isEncodable(element)) return false;
    }
  }
  return true;
}

std::optional<std::string> lowerHost(std::string_view url) {
  auto parts = UrlComponents::parse(url);
  if (!parts) return std::nullopt;
  return unicodeLowercased(parts->host);
}

// An absolute address's scheme and authority as written ("https://host:1"),
// or nothing.
std::string originText(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  // The search starts after the three characters of "://", or it would stop at their slashes.
  // Without a later "/", "?" or "#" the whole address is the origin.
  return std::string(url.substr(0, url.find_first_of("/?#", authority + 3)));
}

// Whether an absolute address writes a path of its own after its host.
bool writesPath(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return false;
  const auto end = url.find_first_of("/?#", authority + 3);
  return end != std::string_view::npos && url[end] == '/';
}

bool isJsonObject(std::string_view body) {
  try {
    return json::parse(body).is_object();
  } catch (const JsonDecodeError&) {
    return false;
  }
}

}  // namespace

// The members are set up in the order the header declares them, and several are made from earlier
// ones: the base's parts from baseURL_, nodeRequest_ from nodes_, and nodeFirst_ and redirects_
// from lan_ and clock_. Keep that order when adding members. `lan` has been moved from by then, so
// later members must use lan_. A clock or sleeper given in the options is held by reference and
// must outlive the client.
HTTPTrovAPI::HTTPTrovAPI(std::string baseURL, TokenProvider token, std::shared_ptr<LANRouter> lan,
                         std::string via, Options options)
    : baseURL_(std::move(baseURL)),
      baseOrigin_(originText(baseURL_)),
      baseHost_(lowerHost(baseURL_)),
      baseRoot_(resolveUrlReference(baseURL_, "/")),
      baseFolder_(appendingPathComponent(baseURL_, "")),
      tokenProvider_(std::move(token)),
      session_((options.makeSession ? options.makeSession : makeHttpSession)(
          sessionConfiguration(std::move(options.session), via))),
      lan_(lan ? std::move(lan) : std::make_shared<LANRouter>()),
      nodes_(options.nodes ? std::move(options.nodes)
                           : std::make_shared<const LANTransfer>(std::make_shared<LazyTls>())),
      nodeRequest_(
          options.nodeRequest
              ? std::move(options.nodeRequest)
              : NodeRequest([nodes = nodes_](std::string_view method, const LANRoute& route,
                                             const LANTransfer::Headers& headers,
                                             const std::optional<std::string>& body,
                                             std::stop_token stop) {
                  return nodes->request(method, route, headers, body, stop);
                })),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      sleeper_(options.sleeper ? *options.sleeper : SystemClock::shared()),
      nodeFirst_(*lan_, clock_),
      redirects_(lan_, clock_),
      stallWatcher_(StallTiming{&clock_, &sleeper_, options.stallTick}) {}

HTTPTrovAPI::~HTTPTrovAPI() = default;

StallWatch HTTPTrovAPI::stallWatch() const {
  std::lock_guard guard(chunkLock_);
  return stallWatch_;
}

void HTTPTrovAPI::setStallWatch(StallWatch watch) {
  std::lock_guard guard(chunkLock_);
  stallWatch_ = watch;
}

Date HTTPTrovAPI::now() const {
  return clock_.now();
}

// A client built without a provider is treated as one that is not signed in.
std::string HTTPTrovAPI::requireToken() const {
  auto token = tokenProvider_ ? tokenProvider_() : std::nullopt;
  if (!token) throw TrovAPIError::notConnected();
  return std::move(*token);
}

HTTPTrovAPI::Answer HTTPTrovAPI::send(std::string_view method, const std::string& path,
                                      const std::optional<Json>& body, bool auth,
                                      std::stop_token stop) const {
  std::optional<std::string> bodyText;
  if (body) {
    // Refused here, before the text is written and before a token is asked for or anything is
    // sent.
    if (!isEncodable(*body)) throw TrovAPIError::badResponse("bad body for " + path);
    bodyText = json::dump(*body);
  }
  return sendText(method, path, std::move(bodyText), auth, stop);
}

HTTPTrovAPI::Answer HTTPTrovAPI::sendText(std::string_view method, const std::string& path,
                                          std::optional<std::string> bodyText, bool auth,
                                          std::stop_token stop) const {
  auto url = serviceURL(path);
  if (!url) throw TrovAPIError::badResponse("bad url " + path);

  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  request.timeout = kRequestTimeout;
  request.keepHeaders = false;  // only the status and the body are read
  request.headers.reserve(2);
  // This must stay the first header, because the node's exchange below takes the token from the
  // front of the list. Asking for the token here also means that a device that is not signed in
  // fails before any node is probed.
  if (auth) request.headers.emplace_back("Authorization", "Bearer " + requireToken());
  const bool hasBody = bodyText.has_value();
  if (hasBody) {
    request.body = std::move(*bodyText);
    request.headers.emplace_back("Content-Type", "application/json");
  } else if (method == "POST") {
    // A POST without a body states its length of zero; other methods without a body get no such
    // header.
    request.headers.emplace_back("Content-Length", "0");
  }

  return nodeFirst_.carry(
      lanAPIRoute(request.url, stop), NodeFirst::Blame::nodeFailures,
      [&](const LANRoute& route) -> Answer {
        LANTransfer::Headers headers{{"Accept", "application/json"}};
        if (auth) headers.emplace_back("Authorization", request.headers.front().second);
        std::optional<std::string> nodeBody;
        if (hasBody) {
          headers.emplace_back("Content-Type", "application/json");
          // Copied, not moved: the HTTPS exchange needs the same body if the node fails.
          nodeBody = request.body;
        }
        LANTransfer::Response answer;
        try {
          answer = nodeRequest_(method, route, headers, nodeBody, stop);
        } catch (const LANTransfer::Failure&) {
          throw;  // the node's own: the request goes again over HTTPS
        } catch (...) {
          throwAsClientError(std::current_exception(), stop);
        }
        // Both exchanges turn a 401 into an error only when the token was sent. Without it the
        // status goes back to the caller like any other.
        if (answer.status == 401 && auth) throw serverErrorFor(401, answer.body);
        return {answer.status, std::move(answer.body)};
      },
      [&](const std::exception_ptr&) -> Answer {
        HttpResponse answer;
        try {
          answer = session_->data(request, stop);
        } catch (...) {
          throwAsClientError(std::current_exception(), stop);
        }
        if (answer.status == 401 && auth) throw serverErrorFor(401, answer.body);
        return {answer.status, std::move(answer.body)};
      },
      stop);
}

// Rethrows the error to sort it by type, so the order of the handlers matters: the client's own
// errors and Cancelled must be caught before the general handler, which would turn them into
// transport failures. An error that arrives after a stop was requested counts as the stop, since
// breaking off an exchange can surface as an ordinary failure.
void HTTPTrovAPI::throwAsClientError(const std::exception_ptr& error, std::stop_token stop) {
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (stop.stop_requested()) throw Cancelled();
    throw TrovAPIError::transport(describeURLError(e));
  }
}

std::optional<std::string> HTTPTrovAPI::serviceURL(std::string_view path) const {
  // A plain root-relative path ("/api/upload/begin") resolves to the base's
  // root with the path after it; only other references need the resolver.
  const bool plain = baseRoot_ && baseRoot_->ends_with('/') && path.starts_with('/') &&
                     !path.starts_with("//") && std::all_of(path.begin(), path.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
                              c == '.' || c == '~';
                     });
  if (plain) {
    std::string url;
    url.reserve(baseRoot_->size() + path.size());
    return std::move(url.append(*baseRoot_).append(path.substr(1)));
  }
  return resolveUrlReference(baseURL_, path);
}

bool HTTPTrovAPI::onBaseHost(std::string_view url) const {
  // The client's own addresses begin with the base URL's scheme and
  // authority as written: the same host without taking the URL apart.
  if (!baseOrigin_.empty() && url.starts_with(baseOrigin_) &&
      (url.size() == baseOrigin_.size() ||
       std::string_view("/?#").find(url[baseOrigin_.size()]) != std::string_view::npos))
    return true;
  return lowerHost(url) == baseHost_;
}

// The checks run from cheap to dear: the host, then the router's offer, then the remembered proof,
// and only then a probe over the network.
std::optional<LANRoute> HTTPTrovAPI::lanAPIRoute(std::string_view url, std::stop_token stop) const {
  if (!onBaseHost(url)) return std::nullopt;
  auto route = lan_->apiRoute(url, now());
  if (!route) return std::nullopt;
  if (lan_->isAPIVerified(route->host)) return route;

  const auto probeURL = appendingPathComponent(baseURL_, "api/whoami");
  // The probe has a route of its own, since the route found above is for the caller's URL.
  const auto probe = probeURL ? lan_->apiRoute(*probeURL, now()) : std::nullopt;
  if (!probe) return std::nullopt;
  LANTransfer::Headers headers{{"Accept", "application/json"}};
  // The probe also goes out without a token when there is none; the 401 that may follow is
  // accepted below.
  if (auto token = tokenProvider_ ? tokenProvider_() : std::nullopt)
    headers.emplace_back("Authorization", "Bearer " + *token);
  try {
    // Sent straight through nodeRequest_: sendText() would call this method again for a node that
    // is still unproven.
    const auto answer = nodeRequest_("GET", *probe, headers, std::nullopt, stop);
    // A 401 proves as much as a 200, because it too comes from the API. The body must be a JSON
    // object as well, so that some other server's HTML page with status 200 does not count.
    if ((answer.status == 200 || answer.status == 401) && isJsonObject(answer.body)) {
      lan_->setAPIVerified(probe->host);
      return route;
    }
  } catch (const std::exception&) {
    // Whatever went wrong, the node has not shown that it serves the API.
  }
  // Reached after an unfit answer as well as after an exception. The caller gets no route and the
  // request goes over HTTPS.
  lan_->markBad(probe->host, now());
  return std::nullopt;
}

// Forgetting the old address matters as much as storing a new one: chunkTarget() then falls back
// to the service's own path and does not send to an address that no longer holds.
void HTTPTrovAPI::rememberChunkBase(const std::string& uploadID,
                                    const std::optional<std::string>& chunkURL) {
  std::lock_guard guard(chunkLock_);
  // Only an absolute address can take chunks; anything else is no address.
  if (chunkURL && UrlComponents::parse(*chunkURL)) {
    chunkBases_.insert_or_assign(uploadID, *chunkURL);
  } else {
    chunkBases_.erase(uploadID);
  }
}

HTTPTrovAPI::ChunkTarget HTTPTrovAPI::chunkTarget(const std::string& uploadID,
                                                  std::int64_t index) const {
  // The address is copied out, so the lock is not held while the URL is put together.
  std::optional<std::string> base;
  {
    std::lock_guard guard(chunkLock_);
    if (auto it = chunkBases_.find(uploadID); it != chunkBases_.end()) base = it->second;
  }
  if (base) {
    if (auto parts = UrlComponents::parse(*base)) {
      // The parser reads a missing path as "/"; only a written one keeps it.
      if (!writesPath(*base)) parts->path.clear();
      parts->path += "/" + std::to_string(index);
      if (auto url = parts->string()) return {std::move(*url), false};
    }
  }
  // The identifier is encoded to stay a single path segment, so a slash inside it cannot add a
  // level.
  const std::string encoded = pathSegmentEncoded(uploadID);
  const std::string number = std::to_string(index);
  // Under a base whose path ends with "/" and that has no query, appending
  // is putting the component after it.
  if (baseFolder_ && baseFolder_->ends_with('/') && baseFolder_->find('?') == std::string::npos &&
      baseFolder_->find('#') == std::string::npos) {
    std::string url;
    // The 12 is the 11 characters of "api/upload/" and the slash before the number.
    url.reserve(baseFolder_->size() + 12 + encoded.size() + number.size());
    url.append(*baseFolder_).append("api/upload/").append(encoded).append("/").append(number);
    return {std::move(url), true};
  }
  const std::string component = "api/upload/" + encoded + "/" + number;
  auto url = appendingPathComponent(baseURL_, component);
  // When the component cannot be appended to the base, the two are joined as plain text, so the
  // caller gets an address in every case.
  return {url.value_or(baseURL_ + "/" + component), true};
}

}  // namespace trov
