/*
 * Measures how fast the machine can read files, hash them and upload them with a bare libcurl
 * client, turning a JSON request into a JSON answer each time. Reading and hashing share one block
 * reader. For uploads, workers take files from a shared counter; each worker owns its connections,
 * begins a file on the first one, spreads the chunks over them, finishes and polls until the
 * service is done. The first exception is kept under a lock, ends the handing out of work and is
 * rethrown once the threads have joined.
 */
#include "Limits.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/Json.hpp"

namespace fs = std::filesystem;

namespace trov::bench {

namespace {

constexpr std::size_t block = 1024 * 1024;

// Calls `each` with every block of the file, in order.
template <class Each>
std::int64_t readBlocks(const fs::path& path, std::vector<unsigned char>& buffer, Each&& each) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::int64_t total = 0;
  for (;;) {
    // The caller's buffer sets the block size; a short read or the end of a file hands over fewer
    // bytes. A read interrupted by a signal is tried again. The zero at the end of the file leaves
    // the loop first, so `each` never sees an empty block.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    if (n == 0) break;
    each(buffer.data(), static_cast<std::size_t>(n));
    total += n;
  }
  ::close(fd);
  return total;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half of the byte first, then the low half: the byte 175 splits into 10 and 15 and
    // becomes "af".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// One kept-alive connection to the service, speaking its upload endpoints.
class Connection {
 public:
  Connection(std::string baseURL, const std::string& token) : baseURL_(std::move(baseURL)) {
    easy_ = curl_easy_init();
    if (!easy_) throw std::runtime_error("curl_easy_init failed");
    auth_ = "Authorization: Bearer " + token;
  }
  ~Connection() {
    // The handle goes first because it still refers to the header list.
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Json post(const std::string& path, const std::string& body) {
    prepare(path, {"Content-Type: application/json"});
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // The size has to be set before the body: libcurl copies the body at the next call and uses
    // this size to know how much to copy.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform("POST " + path);
  }

  Json get(const std::string& path) {
    prepare(path, {});
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return perform("GET " + path);
  }

  void put(const std::string& path, int fd, std::int64_t offset, std::int64_t length) {
    prepare(path, {"Content-Type: application/octet-stream"});
    // libcurl holds only the address of this local. That is enough because perform returns after
    // the transfer is over, and the next prepare clears the pointer with the reset.
    Body body{fd, offset, length, 0};
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Connection::readBody);
    curl_easy_setopt(easy_, CURLOPT_READDATA, &body);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, 262'144L);
    perform("PUT " + path);
    // The service may answer with success before it has taken the whole body, so a good status
    // alone does not prove that the chunk was sent.
    if (body.sent != length) throw std::runtime_error("PUT " + path + " sent a short body");
  }

 private:
  struct Body {
    int fd;
    std::int64_t offset, length, sent;
  };

  static std::size_t readBody(char* into, std::size_t size, std::size_t count, void* data) {
    auto* body = static_cast<Body*>(data);
    auto want = static_cast<std::int64_t>(size * count);
    // Never reads past this chunk into the next one. With full reads of 262,144 bytes, a chunk of
    // 1,000,000 goes as three of those and one of 213,568; the call after that returns 0, which
    // ends the body.
    want = std::min(want, body->length - body->sent);
    if (want <= 0) return 0;
    // Reading at an explicit offset leaves the descriptor's own position alone, so several
    // connections can send from the same descriptor at once.
    ssize_t n = ::pread(body->fd, into, static_cast<std::size_t>(want), body->offset + body->sent);
    // A file that ends before its stated size counts as an error too: the abort makes perform
    // throw.
    if (n <= 0) return CURL_READFUNC_ABORT;
    body->sent += n;
    return static_cast<std::size_t>(n);
  }

  static std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }

  void prepare(const std::string& path, std::initializer_list<const char*> extra) {
    // Without the reset, a PUT's upload flag and read callback would carry over into the status
    // GET that follows on the same handle.
    curl_easy_reset(easy_);  // keeps the connection
    url_ = baseURL_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The old list may be freed only now, after the reset has cut the handle's link to it.
    curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, auth_.c_str());
    // A header name with nothing after the colon removes that header, so libcurl does not announce
    // a larger body and wait for the service's go-ahead before sending it.
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const char* h : extra) headers_ = curl_slist_append(headers_, h);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    answer_.clear();
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Connection::keepBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
  }

  Json perform(const std::string& what) {
    CURLcode rc = curl_easy_perform(easy_);
    if (rc != CURLE_OK) throw std::runtime_error(what + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
      throw std::runtime_error(what + " answered " + std::to_string(status) + ": " + answer_);
    if (answer_.empty()) return Json::object();
    return Json::parse(answer_);
  }

  std::string baseURL_;
  std::string auth_;
  std::string url_;
  std::string answer_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Seconds are summed over files and workers, so a phase can exceed the wall time: four workers
// that each spend 2 s on chunks give 8 s.
struct Phases {
  double begin = 0, chunks = 0, finish = 0, check = 0;
  std::int64_t statusRequests = 0;
  void add(const Phases& o) {
    begin += o.begin;
    chunks += o.chunks;
    finish += o.finish;
    check += o.check;
    statusRequests += o.statusRequests;
  }
};

// PUTs every chunk of the file, over all the connections at once (each
// takes the next chunk not yet sent).
void sendChunks(std::vector<std::unique_ptr<Connection>>& connections, const std::string& path,
                const std::string& id, std::int64_t size, std::int64_t chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::atomic<std::int64_t> next{0};
  std::mutex mutex;
  std::exception_ptr failure;
  auto send = [&](Connection& trov) {
    try {
      // The atomic counter gives each index to one connection. With a size of 10 and chunks of 4,
      // indexes 0, 1 and 2 send 4, 4 and 2 bytes, and index 3 stops at 12. An empty file sends no
      // PUT.
      for (std::int64_t index; (index = next++) * chunk < size;) {
        std::int64_t offset = index * chunk;
        trov.put("api/upload/" + id + "/" + std::to_string(index), fd, offset,
                 std::min(chunk, size - offset));
      }
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      next = size;  // the others stop after their chunk
    }
  };
  {
    // The threads join at the end of this scope, so the descriptor is closed after the last read
    // and `failure` can be looked at without the lock.
    std::vector<std::jthread> others;
    for (std::size_t c = 1; c < connections.size(); ++c)
      others.emplace_back([&, c] { send(*connections[c]); });
    send(*connections[0]);
  }
  ::close(fd);
  if (failure) std::rethrow_exception(failure);
}

void uploadOne(std::vector<std::unique_ptr<Connection>>& connections, const Json& file,
               Phases& phases) {
  Connection& trov = *connections[0];
  const std::string path = file.at("path");
  const std::int64_t size = file.at("size");
  Stopwatch t;
  Json begin = trov.post("api/upload/begin", Json{{"path", file.at("trovPath")},
                                                  {"size", size},
                                                  {"sha256", file.at("sha256")},
                                                  {"mtime", 1'700'000'000.0}}
                                                 .dump());
  phases.begin += t.seconds();
  if (begin.value("exists", false))
    throw std::runtime_error("the trov already holds " + file.at("trovPath").get<std::string>());
  const std::string id = begin.at("upload_id");

  t = Stopwatch();
  // The service picks the chunk size in its answer to begin; the client has no setting for it.
  sendChunks(connections, path, id, size, begin.at("chunk_size"));
  phases.chunks += t.seconds();

  t = Stopwatch();
  trov.post("api/upload/" + id + "/finish", "");
  phases.finish += t.seconds();

  t = Stopwatch();
  // The pauses run 0, 1, 2, 4, 8, 16 ms and then stay at 16. They are part of the "check" time.
  for (int pause = 0;; pause = std::min(std::max(2 * pause, 1), 16)) {
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    Json status = trov.get("api/upload/" + id);
    ++phases.statusRequests;
    std::string state = status.at("state");
    if (state == "done") break;
    if (state == "failed")
      throw std::runtime_error("the trov could not check " + path + ": " + status.dump());
  }
  phases.check += t.seconds();
}

}  // namespace

Json measureRead(const Json& request) {
  std::vector<unsigned char> buffer(block);
  std::int64_t bytes = 0;
  std::uint64_t sink = 0;
  Stopwatch t;
  for (const auto& f : request.at("files"))
    bytes += readBlocks(f.get<std::string>(), buffer,
                        [&](const unsigned char* data, std::size_t n) { sink += data[n - 1]; });
  double seconds = t.seconds();
  return {{"seconds", seconds}, {"bytes", bytes}, {"sink", sink}};
}

Json measureSha256(const Json& request) {
  std::vector<unsigned char> buffer(block);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Json hashes = Json::array();
  std::int64_t bytes = 0;
  Stopwatch t;
  for (const auto& f : request.at("files")) {
    // One context serves the whole list; starting it again drops the state of the file before. The
    // hashes come out in the order of the files.
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    bytes += readBlocks(
        f.get<std::string>(), buffer,
        [&](const unsigned char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    hashes.push_back(hex(digest, length));
  }
  double seconds = t.seconds();
  return {{"seconds", seconds}, {"bytes", bytes}, {"sha256", hashes}};
}

Json runPlainClient(const Json& request) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Json& files = request.at("files");
  const std::string baseURL = request.at("baseURL");
  const std::string token = request.at("token");
  const int workers = request.value("workers", 1);
  const int connectionsPerFile = std::max(1, request.value("connectionsPerFile", 1));

  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  Phases total;
  std::exception_ptr failure;
  std::int64_t bytes = 0;
  for (const auto& f : files) bytes += f.at("size").get<std::int64_t>();

  Stopwatch t;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        // Each worker adds up its own times without a lock and merges them once at its end, also
        // after a failure.
        Phases mine;
        try {
          std::vector<std::unique_ptr<Connection>> connections;
          for (int c = 0; c < connectionsPerFile; ++c)
            connections.push_back(std::make_unique<Connection>(baseURL, token));
          for (std::size_t i; (i = next++) < files.size();) uploadOne(connections, files[i], mine);
        } catch (...) {
          // This lock ends with the handler. The mutex is not recursive, so holding it on to the
          // merge below would block the worker forever.
          std::lock_guard lock(mutex);
          if (!failure) failure = std::current_exception();
          // The other workers complete the file they are on and then find the counter at the end.
          next = files.size();
        }
        std::lock_guard lock(mutex);
        total.add(mine);
      });
  }
  double seconds = t.seconds();
  if (failure) std::rethrow_exception(failure);
  return {{"seconds", seconds},
          {"bytes", bytes},
          {"files", files.size()},
          {"statusRequests", total.statusRequests},
          {"phaseSeconds",
           {{"begin", total.begin},
            {"chunks", total.chunks},
            {"finish", total.finish},
            {"check", total.check}}}};
}

}  // namespace trov::bench
