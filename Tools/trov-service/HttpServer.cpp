/*
 * Accepts connections over TCP or TLS and takes each through a cycle of requests and answers on
 * its own strand. The strand gathers bytes until the head scan calls the head whole, has it judged
 * and parsed, then hands the connection to a worker thread that runs the handler. The worker does
 * not touch the socket itself: it posts reads and writes to the strand and blocks on a future, so
 * strand and worker take turns with the read buffer and the parser. After the answer the
 * connection waits for its next request or winds down. Stopping goes in a fixed order: acceptor,
 * connections, workers, I/O threads.
 */
#include "HttpServer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "Platform/HttpSession.hpp"
#include "Platform/Problems.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov::service {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Moment = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

namespace {

// Bounds the worker threads as well as the open connections, so there can be a thread for every
// connection with a request in hand.
constexpr std::size_t kMostConnections = 1000;
constexpr std::size_t kPiece = 64 * 1024;  // read from a connection at once
// Most a chunk's size line (with its extensions), or the trailer after the
// last chunk, may take.
constexpr std::size_t kChunkLine = 8 * 1024;
// After a refusal, what the client still sends is read and dropped for at
// most this long, and only while it keeps coming, so that closing with its
// bytes unread does not reset the connection before it read the answer.
constexpr auto kWindDown = std::chrono::seconds(5);
// The longest silence while winding down: a client that sends nothing for this long is closed
// before kWindDown is over.
constexpr auto kWindDownQuiet = milliseconds(100);

Moment now() {
  return std::chrono::steady_clock::now();
}

// Whole seconds are given in seconds and anything else in milliseconds: 10000 gives "10 seconds",
// 1000 gives "1 second", 1500 gives "1500 ms".
std::string spelled(milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string errorBody(const std::string& message) {
  // The replace handler swaps bytes that are not UTF-8 for U+FFFD. With the default handler dump()
  // would throw on them, and an exception's text, for one, may hold such bytes.
  return nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

std::string statusLine(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  // Beast answers a status it has no phrase for with a text in angle brackets; 299 thus becomes
  // "HTTP/1.1 299 Status".
  if (reason.starts_with('<')) reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// For refusals given on a worker, which go out through serve() like a handler's answer. Those made
// before a worker has the request are written by Connection::refuse().
Response refusalAnswer(const Refusal& refusal) {
  Response res;
  res.status = refusal.status;
  res.contentType = "application/json";
  res.body = errorBody(refusal.message);
  return res;
}

// A body the parser could not frame.
Refusal framingProblem(error_code ec, std::optional<std::uint64_t> limit) {
  // An announced length is already judged with the head, so this is chiefly for chunked bodies,
  // whose total shows only as the chunks come.
  if (ec == http::error::body_limit)
    return {413, "The request's body is more than this address takes (at most " +
                     std::to_string(limit.value_or(0)) + " bytes)."};
  // The bad_chunk_extension that on_chunk_header_impl() raises for a long size line does not get
  // here, because pass() looks at longLine first.
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
      ec == http::error::bad_line_ending)
    return {400,
            "The request's chunks are not well formed: a chunk's size is hex digits (with "
            "extensions after \";\"), and its size line and its data each end in CR LF."};
  return {400, "The request's body is not well formed (" + ec.message() + ")."};
}

// Beast's parser of requests, handing the body's pieces to a sink.
class RequestParser final : public http::basic_parser<true> {
 public:
  // Borrowed from the caller of Body::read() and set anew for each read. While it is null, hand()
  // treats body bytes as a stop.
  const std::function<bool(const char*, std::size_t)>* sink = nullptr;
  // Stays set for the rest of the request: later reads return false, and serve() does not keep the
  // connection.
  bool stopped = false;   // the sink said stop
  bool longLine = false;  // a chunk's size line was longer than kChunkLine
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method_,
                       boost::beast::string_view target_, int version_, error_code&) override {
    // Copied, because the views point into the connection's read buffer, which the next readSome()
    // erases from and resizes.
    method.assign(method_.data(), method_.size());
    target.assign(target_.data(), target_.size());
    version = version_;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    // A header sent twice stays as two entries; nothing is merged here.
    headers.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Called for a body with a Content-Length, while on_chunk_body_impl() gets chunked ones. Both
  // end in hand(), so a sink sees the same plain bytes for either framing.
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return hand(body, ec);
  }
  // The parser takes a size line of any length once it has come whole.
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            error_code& ec) override {
    // The 16 leaves room for the hex digits of a 64-bit size. Extensions of 8176 bytes still pass
    // (8176 + 16 = 8192), 8177 do not.
    if (extensions.size() + 16 <= kChunkLine) return;
    longLine = true;
    ec = http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return hand(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Gives the piece to the sink and reports it as used even when the sink says stop. The error
  // makes put() return at once, and `stopped` lets pass() tell this from a badly framed body.
  std::size_t hand(boost::beast::string_view body, error_code& ec) {
    if (!sink || !(*sink)(body.data(), body.size())) {
      stopped = true;
      ec = net::error::operation_aborted;
    }
    return body.size();
  }
};

// Threads for handlers: an idle one takes the next request, and a new one
// starts when none is idle, so requests never wait behind each other.
class Workers {
 public:
  // Nothing runs once the workers are ending.
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    tasks_.push_back(std::move(task));
    // Compares with the queue's length rather than with zero, because a thread that was notified
    // but has not woken yet still counts as idle. With one idle thread, a first task wakes it (1 >
    // 1 is false) and a second one right behind starts a new thread (2 > 1). At the cap a task
    // waits for a thread to come free.
    if (tasks_.size() > idle_ && threads_.size() < kMostConnections)
      threads_.emplace_back([this] { loop(); });
    else
      ready_.notify_one();
  }
  // Runs what is queued, then ends every thread.
  void join() {
    // The threads are taken out under the lock but joined without it, since loop() needs the mutex
    // to finish. A worker may not call this, as it would be joining itself; so a handler must not
    // stop the server.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return !tasks_.empty() || ending_; });
      --idle_;
      // Looks at the queue and not at ending_, so tasks queued before join() still run before the
      // thread leaves.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Released while the task runs; otherwise run() would block and requests would be served one
      // after another.
      lock.unlock();
      guardThread("A request to the service", task);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

class Connection;

// What the connections share. They hold a plain reference to it, so it must outlive them; io is
// declared before the acceptor, the timer and the connection set, and is therefore destroyed after
// them.
struct Server {
  Server(HeadLimits limits_, BodyLimit bodyLimit_, ConnectionTiming timing_,
         HttpServer::Handler handler_)
      : limits(limits_),
        bodyLimit(std::move(bodyLimit_)),
        timing(timing_),
        handler(std::move(handler_)) {}

  void accept();
  void ended(const std::shared_ptr<Connection>& connection);

  // Each HeadScan keeps a reference to this, not a copy.
  const HeadLimits limits;
  // Called from the connections' strands, which run on more than one thread, so it must bear
  // concurrent calls.
  const BodyLimit bodyLimit;
  const ConnectionTiming timing;
  // Runs on many workers at once, so whatever it shares between requests needs its own locking.
  const HttpServer::Handler handler;

  net::io_context io;
  // Keeps io.run() from returning at a moment when no operation is pending; stop() lets go of it.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  // Looked at without a lock whenever a connection is made, so it has to be set before listen().
  std::optional<net::ssl::context> tls;
  // Has a strand of its own: accepting, resuming after a pause and closing are run there, so they
  // cannot overlap on two threads.
  tcp::acceptor acceptor{net::make_strand(io)};
  net::steady_timer acceptAgain{acceptor.get_executor()};
  std::vector<std::thread> threads;
  Workers workers;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards connections and acceptPaused
  // Keeps open connections alive between operations and lets stop() find them; ended() takes a
  // connection out.
  std::set<std::shared_ptr<Connection>> connections;
  bool acceptPaused = false;
};

// One client's connection. Everything but serve() runs on the connection's
// strand; serve() runs on a worker, which reaches the socket only through
// operations posted to the strand and waited for.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket was accepted onto a fresh strand, so taking its executor puts the timer and the
  // socket's completions on that same strand. The peer's address is read before the socket is
  // moved away; if the client has already gone, the error is ignored and an unspecified address
  // with port 0 remains.
  Connection(Server& server, tcp::socket socket)
      : server_(server), strand_(socket.get_executor()), timer_(strand_) {
    error_code ignored;
    // An answer's head and its streamed pieces are separate writes, and Nagle's algorithm could
    // hold a small one back until the client acknowledges the one before.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    remoteAddress_ = peer.address().to_string();
    remotePort_ = peer.port();
    // Exactly one of tls_ and plain_ is set, and it stays so for the connection's life; the other
    // methods pick by it.
    if (server.tls)
      tls_.emplace(std::move(socket), *server.tls);
    else
      plain_.emplace(std::move(socket));
  }

  const net::any_io_executor& strand() const { return strand_; }

  // Not part of the constructor, because shared_from_this() works only once a shared_ptr owns the
  // object. The handshake gets a firstByte wait, and waitForRequest() then starts another for the
  // request itself.
  void start() {
    if (!tls_) return waitForRequest();
    timed(
        now() + server_.timing.firstByte,
        [this](Step step) {
          tls_->async_handshake(net::ssl::stream_base::server,
                                [step](error_code ec) { step(ec, 0); });
        },
        [this, self = shared_from_this()](error_code ec, std::size_t, bool) {
          if (ec) return close();
          waitForRequest();
        });
  }

  // Must run on the strand. May be asked for more than once, by a failed read and by stop() for
  // example; closed_ lets the first through. Closing the socket makes a pending operation complete
  // with an error, and that operation's own reference keeps the object alive until then.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    lowest().close(ignored);
    server_.ended(shared_from_this());
  }

 private:
  class Body;
  using Step = std::function<void(error_code, std::size_t)>;
  using Done = std::function<void(error_code, std::size_t, bool late)>;
  struct Outcome {
    error_code ec;
    std::size_t bytes = 0;
    bool late = false;
  };

  // The TCP socket beneath either kind of stream, for cancelling, closing and draining.
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  // The view holds until the next readSome(), which moves the bytes. consume() only advances at_,
  // so a view taken earlier survives it.
  std::string_view buffered() const { return std::string_view(in_).substr(at_); }
  void consume(std::size_t n) { at_ += n; }

  // Runs one operation (`start` is given its completion) that the
  // connection's socket is cancelled under at `deadline`; `done` learns
  // whether that is how it ended.
  void timed(Moment deadline, const std::function<void(Step)>& start, Done done) {
    // One operation runs at a time, and the count goes up when it starts and again when it
    // completes. If this one is 5, its completion makes it 6 and the next start 7, so a timer
    // callback for 5 that was already queued finds another number and does not cancel the newer
    // operation.
    const auto id = ++operation_;
    late_ = false;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec || self->operation_ != id) return;
      // Set before the cancel, so that the completion can tell a missed deadline from a connection
      // that broke. If the operation had finished just as the timer ran, `late` comes without an
      // error.
      self->late_ = true;
      error_code ignored;
      self->lowest().cancel(ignored);
    });
    start([self = shared_from_this(), id, done = std::move(done)](error_code ec, std::size_t n) {
      const bool late = self->late_ && self->operation_ == id;
      // Both this and the timer's cancel come before done(), which may start the next operation on
      // the same timer; a cancel after it would take away that operation's deadline.
      ++self->operation_;
      self->timer_.cancel();
      done(ec, n, late);
    });
  }

  void readSome(Moment deadline, Done done) {
    // Used bytes are dropped here and not in consume(), so the unread part stays the same and
    // simply moves to the front. HeadScan relies on that, as its offsets count from the first
    // unread byte.
    if (at_ > 0) {
      in_.erase(0, at_);
      at_ = 0;
    }
    // Makes room for a whole piece, then cuts back to what came: with 100 bytes held and 500 read,
    // the buffer goes to 65636 and then to 600. Nothing else may touch in_ meanwhile, as the read
    // writes straight into it.
    const std::size_t had = in_.size();
    in_.resize(had + kPiece);
    timed(
        deadline,
        [this, had](Step step) {
          const auto space = net::buffer(in_.data() + had, kPiece);
          if (tls_)
            tls_->async_read_some(space, step);
          else
            plain_->async_read_some(space, step);
        },
        [this, had, done = std::move(done)](error_code ec, std::size_t n, bool late) {
          // A failed read counts as 0 bytes, so callers can take n == 0 for both an error and the
          // client's end.
          in_.resize(had + (ec ? 0 : n));
          done(ec, ec ? 0 : n, late);
        });
  }

  // The bytes are not copied: the caller keeps them alive until `done` runs. The deadline covers
  // the whole of them, not each part the socket takes.
  void write(Moment deadline, std::string_view bytes, Done done) {
    timed(
        deadline,
        [this, bytes](Step step) {
          if (tls_)
            net::async_write(*tls_, net::buffer(bytes.data(), bytes.size()), step);
          else
            net::async_write(*plain_, net::buffer(bytes.data(), bytes.size()), step);
        },
        std::move(done));
  }

  // ------------------------------------------------------------ the head

  void waitForRequest() {
    if (closed_) return;
    if (server_.stopping) return close();
    scan_.emplace(server_.limits);
    parser_.reset();
    // A client may have sent this request right behind the last one; its bytes are here already,
    // so its time for the head starts now.
    if (!buffered().empty()) {
      headDeadline_ = now() + server_.timing.wholeHead;
      return readHead();
    }
    // An idle connection that sends nothing in time ends without a word: a
    // client may be sending a request just then, and would take an answer
    // for the one to that.
    readSome(now() + server_.timing.firstByte,
             [this, self = shared_from_this()](error_code ec, std::size_t n, bool) {
               if (ec || n == 0) return close();
               // Fixed once per request. readHead() passes the same moment to every further read,
               // so sending the head byte by byte gains no time.
               headDeadline_ = now() + server_.timing.wholeHead;
               readHead();
             });
  }

  void readHead() {
    const auto state = scan_->scan(buffered());
    if (state == HeadScan::State::refused) return refuse(scan_->refusal());
    if (state == HeadScan::State::whole) return headCame();
    readSome(headDeadline_,
             [this, self = shared_from_this()](error_code, std::size_t n, bool late) {
               if (late)
                 return refuse(Refusal{408, "The request's head did not all come within " +
                                                spelled(server_.timing.wholeHead) + "."});
               if (n == 0) return close();
               readHead();
             });
  }

  void headCame() {
    const std::string_view head = buffered().substr(scan_->start(), scan_->end() - scan_->start());
    std::int64_t limit = 0;
    // Notes the limit while judgeHead() asks for it, so the parser below gets the very number the
    // head was judged by. It stays 0, no body at all, when no limit function was given.
    const BodyLimit bodyLimit = [&](std::string_view method, std::string_view target) {
      return limit = server_.bodyLimit ? server_.bodyLimit(method, target) : 0;
    };
    if (auto refusal = judgeHead(head, bodyLimit)) return refuse(*refusal);
    parser_ = std::make_unique<RequestParser>();
    // One above this head's own size, so the parser's limit does not refuse a head that HeadScan's
    // bounds let through.
    parser_->header_limit(static_cast<std::uint32_t>(head.size() + 1));
    // The largest int64 stands for no limit, and a negative limit counts as 0.
    if (limit < std::numeric_limits<std::int64_t>::max())
      parser_->body_limit(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)));
    else
      parser_->body_limit(boost::none);
    error_code ec;
    const std::size_t used = parser_->put(net::buffer(head.data(), head.size()), ec);
    // The parser must agree with the scan on where the head ends; otherwise the body would be read
    // from the wrong place.
    if (ec || used != head.size() || !parser_->is_header_done())
      return refuse(Refusal{400, "The request's head is not well formed (" +
                                     (ec ? ec.message() : std::string("it ends early")) + ")."});
    // What is left in the buffer is the start of the body or, for a request without one, of the
    // next request.
    consume(scan_->start() + used);
    // From here on one put() may go through several parts of the body, such as a chunk's size line
    // and its data.
    parser_->eager(true);
    bodyLimit_ = limit;

    request_ = Request{};
    request_.method = std::move(parser_->method);
    request_.target = originForm(parser_->target);
    // Cut at the "?" before decoding, so an encoded one stays in the path: "/a%3Fb?x=1" gives
    // "/a?b". Without a query, find() gives npos and min() takes the whole target.
    request_.path =
        percentDecoded(std::string_view(request_.target)
                           .substr(0, std::min(request_.target.find('?'), request_.target.size())));
    request_.headers = std::move(parser_->headers);
    request_.remoteAddress = remoteAddress_;
    request_.remotePort = remotePort_;
    std::string expect = request_.header("Expect");
    std::transform(expect.begin(), expect.end(), expect.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    expectsContinue_ = parser_->version == 11 && expect == "100-continue";
    // From here until serve() posts its last step, the parser, the request and the read buffer are
    // the worker's; the strand touches them only in operations the worker waits for.
    server_.workers.run([self = shared_from_this()] { self->serve(); });
  }

  // Answers with the refusal and ends the connection.
  void refuse(const Refusal& refusal) {
    // The method is read from the raw bytes because a refused head may never have reached the
    // parser. The answer to HEAD keeps its Content-Length but carries no body.
    const std::string_view seen = buffered().substr(scan_ ? scan_->start() : 0);
    const bool head = seen.substr(0, seen.find(' ')) == "HEAD";
    const std::string body = errorBody(refusal.message);
    auto out = std::make_shared<std::string>(
        statusLine(refusal.status) + "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head ? "" : body));
    write(now() + server_.timing.writeStill, *out,
          [this, self = shared_from_this(), out](error_code, std::size_t, bool) { windDown(); });
  }

  // Says no more, drops what still comes for a few seconds, then closes.
  void windDown() {
    if (closed_) return;
    error_code ignored;
    // Ends the sending side alone: the client sees the end of the answer while its own bytes can
    // still arrive and be dropped.
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    windDownEnd_ = now() + kWindDown;
    drop();
  }

  void drop() {
    timed(
        std::min(now() + kWindDownQuiet, windDownEnd_),
        [this](Step step) { lowest().async_read_some(net::buffer(scratch_), step); },
        [this, self = shared_from_this()](error_code ec, std::size_t n, bool) {
          if (ec || n == 0) return close();
          drop();
        });
  }

  // ------------------------------------------------------------ on a worker

  // Waits for an operation started on the strand.
  Outcome await(const std::function<void(Done)>& start) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    net::post(strand_, [this, self = shared_from_this(), promise, &start] {
      // A closed connection fails at once, so a handler still reading or writing after close()
      // comes to its end.
      if (closed_) return promise->set_value({net::error::bad_descriptor, 0, false});
      start([promise](error_code ec, std::size_t n, bool late) {
        promise->set_value({ec, n, late});
      });
    });
    return future.get();
  }

  bool send(std::string_view bytes) {
    return !await([&](Done done) {
              write(now() + server_.timing.writeStill, bytes, std::move(done));
            }).ec;
  }

  Outcome readMore(milliseconds wait) {
    return await([&](Done done) { readSome(now() + wait, std::move(done)); });
  }

  void serve();
  std::string answerHead(const Response& res, bool keep) const;
  bool stream(const Response::Stream& stream);

  Server& server_;
  net::any_io_executor strand_;
  std::optional<net::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
  net::steady_timer timer_;
  std::uint64_t operation_ = 0;
  bool late_ = false;
  bool closed_ = false;
  std::string remoteAddress_;
  int remotePort_ = 0;

  std::string in_;  // read and not yet used from at_ on
  std::size_t at_ = 0;
  std::optional<HeadScan> scan_;
  Moment headDeadline_;
  Moment windDownEnd_;
  std::array<char, 16 * 1024> scratch_{};

  std::unique_ptr<RequestParser> parser_;
  std::int64_t bodyLimit_ = 0;
  Request request_;
  bool expectsContinue_ = false;
};

// The body of the request a worker serves.
class Connection::Body final : public BodyReader {
 public:
  explicit Body(Connection& connection)
      : c_(connection), credit_(connection.server_.timing.bodyStill) {}

  bool read(const std::function<bool(const char*, std::size_t)>& sink) override {
    RequestParser& parser = *c_.parser_;
    // A read that failed or was stopped cannot be taken up again. Once the body has come whole,
    // further reads return true without calling the sink.
    if (problem_ || ended_ || parser.stopped) return false;
    if (parser.is_done()) return true;
    // Sent on the first read and not with the head, so a handler that refuses without reading
    // never invites the body. Clearing the flag first keeps it from going out twice.
    if (c_.expectsContinue_) {
      c_.expectsContinue_ = false;
      if (!c_.send("HTTP/1.1 100 Continue\r\n\r\n")) return end();
    }
    parser.sink = &sink;
    const bool whole = pass(parser);
    parser.sink = nullptr;
    return whole;
  }

  std::optional<Refusal> problem() const override { return problem_; }

 private:
  // For a body that broke off with the connection: reads fail from now on, but problem() stays
  // empty, as there is nobody left to tell.
  bool end() {
    ended_ = true;
    return false;
  }

  // Feeds the parser what is buffered, and waits for more bytes when it can go no further. Bytes
  // that came along with the head are used first.
  bool pass(RequestParser& parser) {
    const ConnectionTiming& timing = c_.server_.timing;
    for (;;) {
      if (!c_.buffered().empty()) {
        error_code ec;
        const std::size_t used =
            parser.put(net::buffer(c_.buffered().data(), c_.buffered().size()), ec);
        c_.consume(used);
        // Comes before the checks on ec, which holds operation_aborted here and would be reported
        // as bad framing.
        if (parser.stopped) return false;
        // A long size line shows in two ways: on_chunk_header_impl() saw it complete, or the
        // parser still wants more while over 8 KiB without a line end lie in the buffer. The
        // second keeps a line that never ends from growing the buffer without bound.
        const bool longLine =
            parser.longLine || (ec == http::error::need_more && c_.buffered().size() > kChunkLine &&
                                c_.buffered().find('\n') == std::string_view::npos);
        if (longLine) {
          problem_ = Refusal{400, "A chunk's size line is longer than the " +
                                      std::to_string(kChunkLine) + " bytes the trov takes."};
          return false;
        }
        // Chunk data is handed on piece by piece, so this much left over with line ends in it is a
        // trailer whose closing empty line has not come.
        if (ec == http::error::need_more && c_.buffered().size() > kChunkLine) {
          problem_ = Refusal{400, "What follows the last chunk is longer than the " +
                                      std::to_string(kChunkLine) + " bytes the trov takes."};
          return false;
        }
        if (ec && ec != http::error::need_more) {
          problem_ = framingProblem(ec, static_cast<std::uint64_t>(c_.bodyLimit_));
          return false;
        }
        if (!ec && parser.is_done()) return true;
        // Goes round again only if the parser got somewhere; with nothing used, the same bytes
        // would be offered for ever.
        if (!ec && used > 0 && !c_.buffered().empty()) continue;
      }
      // Only the wait for the client counts against it, not the handler's
      // own work between reads.
      const Moment asked = now();
      const Outcome more = c_.readMore(credit_);
      if (more.late) {
        problem_ = Refusal{
            408, "The request's body came too slowly: the trov waits at most " +
                     spelled(timing.bodyStill) + " for more of it, and for at least " +
                     std::to_string(timing.bodyBytesPerSecond) + " bytes a second on average."};
        return false;
      }
      if (more.ec || more.bytes == 0) return end();
      // The time these bytes buy: at 1024 bytes a second, 2048 bytes earn 2000 ms. The max() keeps
      // a rate of 0 from dividing by zero.
      const auto earned = milliseconds(static_cast<std::int64_t>(
          1000.0 * static_cast<double>(more.bytes) /
          static_cast<double>(std::max<std::int64_t>(timing.bodyBytesPerSecond, 1))));
      // With 60 s of credit, a wait of 10 s that brings 2048 bytes leaves 60 - 10 + 2 = 52 s. A
      // full 64 KiB piece would earn 64 s, but the credit stops at bodyStill, so a fast start
      // cannot buy a long silence later.
      credit_ =
          std::clamp(credit_ - std::chrono::duration_cast<milliseconds>(now() - asked) + earned,
                     milliseconds(0), timing.bodyStill);
    }
  }

  Connection& c_;
  milliseconds credit_;  // the longest the next wait for bytes may be
  std::optional<Refusal> problem_;
  bool ended_ = false;
};

void Connection::serve() {
  Response res;
  Body body(*this);
  try {
    server_.handler(request_, body, res);
  } catch (const std::exception& e) {
    res = refusalAnswer({500, std::string("The trov failed: ") + e.what()});
  } catch (...) {
    res = refusalAnswer({500, "The trov failed."});
  }
  // The body's refusal replaces whatever the handler left, even a 500 from an exception or a wish
  // for no answer, so it has to come before the look at res.none.
  if (auto problem = body.problem()) res = refusalAnswer(*problem);
  if (res.none) return net::post(strand_, [self = shared_from_this()] { self->close(); });
  // What follows a body not read to its end could only be misread.
  const bool keep =
      parser_->is_done() && !parser_->stopped && parser_->keep_alive() && !server_.stopping;
  // Runs on the strand. `keep` is also what answerHead() tells the client, so the promise in the
  // head and what happens next agree.
  const auto goOn = [self = shared_from_this(), keep](bool sent) {
    if (keep && sent)
      self->waitForRequest();
    else
      self->windDown();
  };
  const bool head = request_.method == "HEAD";
  std::string out = answerHead(res, keep);
  if (head || !res.stream) {
    // Written from the strand, which goes on from there: the worker is free
    // at once.
    auto whole = std::make_shared<std::string>(head ? std::move(out) : out + res.body);
    // The worker's last act, as is the post at the end: once the strand goes on, it may reset the
    // parser and refill the request for the next one.
    return net::post(strand_, [this, self = shared_from_this(), whole, goOn] {
      if (closed_) return;
      write(now() + server_.timing.writeStill, *whole,
            [whole, goOn](error_code ec, std::size_t, bool) { goOn(!ec); });
    });
  }
  // A stream keeps the worker, since its bytes are made between blocking writes. If it breaks off,
  // the announced length can no longer be met, and the connection winds down instead of being
  // reused.
  const bool sent = send(out) && stream(*res.stream);
  net::post(strand_, [goOn, sent] { goOn(sent); });
}

std::string Connection::answerHead(const Response& res, bool keep) const {
  const auto length = res.stream ? res.stream->size : static_cast<std::int64_t>(res.body.size());
  std::string out = statusLine(res.status);
  // Content-Length, Connection and a non-empty contentType are added below, so a handler that
  // lists them here as well sends them twice.
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (!res.contentType.empty()) out += "Content-Type: " + res.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep)
    out += "Connection: close\r\n";
  else if (parser_->version == 10)
    out += "Connection: keep-alive\r\n";
  return out + "\r\n";
}

bool Connection::stream(const Response::Stream& stream) {
  std::int64_t offset = 0;
  const Response::Write write = [&](const char* data, std::size_t n) {
    if (!send(std::string_view(data, n))) return false;
    // Moves only after a piece has gone out, so `produce` is always asked to go on from what was
    // really sent, however many writes it makes per call.
    offset += static_cast<std::int64_t>(n);
    return true;
  };
  while (offset < stream.size) {
    const std::int64_t before = offset;
    // A call that reports success but writes nothing ends the stream; otherwise this loop would
    // not end.
    if (!stream.produce(offset, write) || offset == before) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the server

void Server::accept() {
  acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      acceptAgain.expires_after(milliseconds(100));
      acceptAgain.async_wait([this](error_code waited) {
        if (!waited && !stopping) accept();
      });
      return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(mutex);
      // Entered before start() is posted. stop() waits for a step of its own on the acceptor's
      // strand before it copies the set, so a connection made here is in that copy, and its
      // start() is queued ahead of its close().
      connections.insert(connection);
      acceptPaused = connections.size() >= kMostConnections;
    }
    net::post(connection->strand(), [connection] { connection->start(); });
    if (!acceptPaused) accept();
  });
}

void Server::ended(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  if (acceptPaused && !stopping && connections.size() < kMostConnections) {
    acceptPaused = false;
    // This runs on the connection's strand, and the acceptor may be used only on its own.
    net::post(acceptor.get_executor(), [this] { accept(); });
  }
}

}  // namespace

// ---------------------------------------------------------------- Request

bool Request::has(std::string_view name) const {
  return headerValue(headers, name).has_value();
}

// A missing header and an empty one look the same here; has() tells them apart.
std::string Request::header(std::string_view name) const {
  return headerValue(headers, name).value_or("");
}

// ---------------------------------------------------------------- HttpServer

struct HttpServer::Impl {
  Impl(HeadLimits limits, BodyLimit bodyLimit, ConnectionTiming timing, Handler handler)
      : server(limits, std::move(bodyLimit), timing, std::move(handler)) {}
  Server server;
};

HttpServer::HttpServer(HeadLimits limits, BodyLimit bodyLimit, ConnectionTiming timing,
                       Handler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(bodyLimit), timing, std::move(handler))) {}

HttpServer::~HttpServer() {
  stop();
}

// Call it before listen(). The context is put in place only after chain and key have loaded and
// match, so a false return leaves the server as it was.
bool HttpServer::useTls(const std::filesystem::path& certificate,
                        const std::filesystem::path& key) {
  net::ssl::context context(net::ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(native, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(native, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1)
    return false;
  impl_->server.tls.emplace(std::move(context));
  return true;
}

int HttpServer::listen(const std::string& host, int port) {
  Server& s = impl_->server;
  error_code ec;
  // Takes a numeric address or "localhost"; other names are not looked up and end in the exception
  // below.
  auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  const std::string where = host + (port ? ":" + std::to_string(port) : "");
  if (ec) throw std::runtime_error("Could not listen on " + where + ".");
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure at the
  // end.
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("Could not listen on " + where + ".");
  const int bound = s.acceptor.local_endpoint().port();
  net::post(s.acceptor.get_executor(), [&s] { s.accept(); });
  for (int i = 0; i < 2; ++i)
    s.threads.emplace_back(
        [&s] { guardThread("The service's connections", [&s] { s.io.run(); }); });
  return bound;
}

void HttpServer::stop() {
  Server& s = impl_->server;
  // A second call, such as the destructor's after an explicit stop(), returns at once and does not
  // wait for the first.
  if (s.stopping.exchange(true)) return;
  std::promise<void> closed;
  net::post(s.acceptor.get_executor(), [&] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.acceptAgain.cancel();
    closed.set_value();
  });
  // Without listen() there is no thread to run the posted step, and waiting for it would never
  // end.
  if (!s.threads.empty()) closed.get_future().wait();
  std::vector<std::shared_ptr<Connection>> open;
  {
    // Copied, because close() leads to ended(), which takes this mutex and erases from the set.
    std::lock_guard lock(s.mutex);
    open.assign(s.connections.begin(), s.connections.end());
  }
  for (auto& connection : open)
    net::post(connection->strand(), [connection] { connection->close(); });
  // Handlers end once their connection fails them; their last steps still
  // need the connections' threads.
  s.workers.join();
  s.work.reset();
  // Comes after the workers' join: a worker still waiting on a future would never wake once the
  // I/O threads had stopped.
  s.io.stop();
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
  std::lock_guard lock(s.mutex);
  s.connections.clear();
}

}  // namespace trov::service
