/*
 * Sends a message to the running copy as one line of JSON, and on the listening side turns such a
 * line into a handler call and an answer line. AppSocketServer::answer decodes the line, posts the
 * handler to the main queue and then blocks its own thread until a reply, a five-second limit or
 * shutdown. The reply function and the blocked call share the Waiting block and the result through
 * shared pointers, so a reply given late still writes to live memory.
 */
#include "Platform/AppSocket.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Platform/Json.hpp"

namespace trov {

namespace fs = std::filesystem;

namespace {

// How long the listening end waits for the application to take a message.
constexpr auto replyWithin = std::chrono::seconds(5);

std::string answerLine(bool ok) {
  return ok ? "{\"ok\":true}" : "{\"ok\":false}";
}

}  // namespace

std::optional<fs::path> AppSocket::path(std::string_view group) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  // The view is given its length, 2, so that the NUL counts as one of the forbidden characters; a
  // plain literal would end before it. A group like "a/b" would otherwise point into a subfolder.
  if (group.empty() || group == "." || group == ".." ||
      group.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::nullopt;
  return fs::path(runtime) / (std::string(group) + ".socket");
}

std::string AppSocket::encode(const Message& message) {
  Json j = Json::object();
  if (std::holds_alternative<Activate>(message)) {
    j["message"] = "activate";
  } else if (const auto* open = std::get_if<Open>(&message)) {
    j["message"] = "open";
    j["source"] = open->source == Open::Source::dock ? "dock" : "services";
    if (open->share) j["share"] = true;
    j["paths"] = open->paths;
  } else {
    j["message"] = "clipboard";
    j["text"] = std::get<Copy>(message).text;
  }
  try {
    return json::dump(j) + "\n";
  } catch (const Json::exception& e) {
    throw JsonEncodeError(e.what());
  }
}

std::optional<AppSocket::Message> AppSocket::decode(std::string_view line) {
  try {
    const Json j = json::parse(line);
    // A wrong shape returns none here, and a parse error is caught below, so callers see a single
    // kind of failure.
    if (!j.is_object() || !j.contains("message") || !j["message"].is_string()) return std::nullopt;
    const std::string kind = j["message"].get<std::string>();
    if (kind == "activate") return Activate{};
    if (kind == "clipboard") {
      if (!j.contains("text") || !j["text"].is_string()) return std::nullopt;
      return Copy{j["text"].get<std::string>()};
    }
    if (kind != "open" || !j.contains("source") || !j["source"].is_string() ||
        !j.contains("paths") || !j["paths"].is_array())
      return std::nullopt;
    Open open;
    const std::string source = j["source"].get<std::string>();
    if (source == "dock")
      open.source = Open::Source::dock;
    else if (source == "services")
      open.source = Open::Source::services;
    else
      return std::nullopt;
    // Leaving the key out keeps the default false, but a value that is present and not a boolean
    // rejects the whole message.
    if (j.contains("share")) {
      if (!j["share"].is_boolean()) return std::nullopt;
      open.share = j["share"].get<bool>();
    }
    for (const auto& path : j["paths"]) {
      if (!path.is_string()) return std::nullopt;
      open.paths.push_back(path.get<std::string>());
    }
    return open;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> AppSocket::send(const fs::path& socket, const Message& message,
                                    Duration answerWithin) {
  // encode runs outside the try block, so its JsonEncodeError reaches the caller. None means that
  // no answer came; an answer that cannot be parsed or lacks a boolean "ok" counts as false.
  const auto answer = exchangeLine(socket, encode(message), answerWithin);
  if (!answer) return std::nullopt;
  try {
    const Json j = json::parse(*answer);
    return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

// ---- the listening end ---------------------------------------------------------

// The replies being waited for; stopping ends every wait at once.
struct AppSocketServer::Waiting {
  // Guards `stopping` and also the result of each pending answer.
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
};

AppSocketServer::AppSocketServer(const fs::path& socket, MainQueue& queue, Handler handler, Log log)
    : queue_(queue), handler_(std::move(handler)), waiting_(std::make_shared<Waiting>()) {
  LineSocketServer::Options options;
  // The runtime folder is the session's, not ours to change; the socket's
  // own mode keeps other users out.
  options.privateFolder = false;
  if (log)
    options.refused = [log = std::move(log)](unsigned uid) {
      log("Refused a connection from another user (uid " + std::to_string(uid) +
          ") on the application's socket");
    };
  server_ = std::make_unique<LineSocketServer>(
      socket, [this](const std::string& line) { return answer(line); }, std::move(options));
}

AppSocketServer::~AppSocketServer() {
  {
    // Setting the flag under the lock means a waiter cannot test its condition, miss the change
    // and then go to sleep.
    std::lock_guard guard(waiting_->lock);
    waiting_->stopping = true;
  }
  waiting_->changed.notify_all();
  // Comes after the wake-up, so that an answer still in progress does not have to sit out its five
  // seconds.
  server_.reset();
}

std::string AppSocketServer::answer(const std::string& line) {
  const auto message = AppSocket::decode(line);
  if (!message) return answerLine(false);
  // Empty until a reply is given, which keeps "no reply yet" apart from a reply of false.
  auto ok = std::make_shared<std::optional<bool>>();
  Reply reply = [waiting = waiting_, ok](bool given) {
    {
      std::lock_guard guard(waiting->lock);
      // The first reply counts: true followed by false stays true.
      if (!*ok) *ok = given;
    }
    waiting->changed.notify_all();
  };
  // The job may run after the server is gone. The weak pointer has then expired, so handler_ is
  // not touched and the answer is false.
  queue_.post([this, alive = std::weak_ptr<int>(alive_), message = *message, reply] {
    if (alive.lock() && handler_)
      handler_(message, reply);
    else
      reply(false);
  });
  // A reply given before this point is not lost, because wait_for tests the condition before it
  // sleeps.
  std::unique_lock guard(waiting_->lock);
  waiting_->changed.wait_for(guard, replyWithin,
                             [&] { return ok->has_value() || waiting_->stopping; });
  // Both a timeout and a shutdown leave the result empty and so answer false.
  return answerLine(ok->value_or(false));
}

}  // namespace trov
