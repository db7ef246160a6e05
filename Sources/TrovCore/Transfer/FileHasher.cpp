#include "TrovCore/Transfer/FileHasher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/BufferPool.hpp"
#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov::FileHasher {

namespace {

constexpr std::size_t kBlock = 1'048'576;
// Files of more blocks than this are read ahead on a thread of their own;
// for smaller ones the thread would cost more than it saves.
constexpr std::int64_t kReadAheadFrom = 8 * static_cast<std::int64_t>(kBlock);

// SHA-256 fetched from the provider once: handing EVP_sha256() to every
// init makes OpenSSL look the algorithm up by name each time, which costs
// more than hashing a small file. Kept for the life of the process.
const EVP_MD* sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// One SHA-256 computation through OpenSSL's digest interface. Each thread
// keeps one context from hash to hash: a new one costs three allocations
// and their frees, more than the hash of a small file. A second computation
// alive at once on the same thread makes its own.
class Digest {
 public:
  Digest() {
    thread_local Kept kept;
    if (kept.ctx && !kept.inUse) {
      ctx_ = kept.ctx;
      kept_ = &kept;
      kept.inUse = true;
    } else {
      ctx_ = EVP_MD_CTX_new();
    }
    const EVP_MD* method = sha256Method();
    if (!ctx_ || !method || EVP_DigestInit_ex(ctx_, method, nullptr) != 1) fail();
  }
  ~Digest() {
    if (kept_) {
      kept_->inUse = false;
    } else {
      EVP_MD_CTX_free(ctx_);
    }
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* bytes, std::size_t n) {
    if (EVP_DigestUpdate(ctx_, bytes, n) != 1) fail();
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1) fail();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * n, '\0');
    for (unsigned int i = 0; i < n; ++i) {
      text[2 * i] = kDigits[digest[i] >> 4];
      text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  struct Kept {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool inUse = false;
    ~Kept() { EVP_MD_CTX_free(ctx); }
  };
  [[noreturn]] void fail() {
    // The constructor's failure leaves no destructor to give the context back.
    if (kept_) {
      kept_->inUse = false;
    } else {
      EVP_MD_CTX_free(ctx_);
    }
    kept_ = nullptr;
    ctx_ = nullptr;
    throw std::runtime_error("SHA-256 is not available");
  }
  EVP_MD_CTX* ctx_ = nullptr;
  Kept* kept_ = nullptr;
};

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) fail("cannot open");
  }

  // The file's size as it is now; 0 when it cannot be told.
  std::int64_t size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  }
  // Says the file will be read from start to end (a larger read-ahead when
  // it is not in the page cache).
  void adviseSequential() const { ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

  // Fills `into` with up to `n` bytes, fewer only at the end of the file, so
  // the callback sees whole blocks whatever the file system hands back. The
  // end, once met, is not asked for again (a small file is one read and the
  // read that finds its end).
  std::size_t read(unsigned char* into, std::size_t n) {
    std::size_t have = 0;
    while (have < n && !ended_) {
      const ssize_t got = ::read(fd_.get(), into + have, n - have);
      if (got == 0) {
        ended_ = true;
        break;
      }
      if (got > 0) {
        have += static_cast<std::size_t>(got);
      } else if (errno != EINTR) {
        fail("cannot read");
      }
    }
    return have;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    const int err = errno;
    throw FileError(std::string(what) + " " + path_.string() + ": " + std::strerror(err), err);
  }
  std::filesystem::path path_;
  UniqueFd fd_;
  bool ended_ = false;
};

// Reads a file ahead of its digest on a thread of its own, a few blocks in
// front, so that SHA-256 never waits for a read: a read out of the page
// cache is a copy that costs a tenth to a quarter of the hash's time, and
// in one thread the two add up. The blocks are the same whole blocks as
// OpenFile::read gives; a read's error is handed over in its block's place.
class ReadAhead {
 public:
  explicit ReadAhead(OpenFile& in) : in_(in) {
    for (Slot& slot : slots_) slot.buffer = BufferPool::shared().take(kBlock);
    reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  // Stops the reader (a cancellation or an error leaves it waiting for a
  // free slot) and waits for it.
  ~ReadAhead() {
    reader_.request_stop();
    reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Hands the next block to `use`, waiting for it to be read; returns how
  // many bytes it held (fewer than a block only at the end, none after it).
  template <class Use>
  std::size_t next(Use&& use) {
    if (ended_) return 0;
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      read_.wait(lock, [&] { return given_ < filled_; });
      slot = &slots_[given_ % kDepth];
    }
    if (slot->error) std::rethrow_exception(slot->error);
    const std::size_t got = slot->got;
    ended_ = got < kBlock;
    if (got > 0) use(reinterpret_cast<const unsigned char*>(slot->buffer.data()), got);
    {
      std::lock_guard lock(mutex_);
      ++given_;
    }
    free_.notify_one();
    return got;
  }

 private:
  static constexpr std::size_t kDepth = 4;
  struct Slot {
    BufferPool::Buffer buffer;
    std::size_t got = 0;
    std::exception_ptr error;
  };

  void read(const std::stop_token& stop) {
    for (std::size_t n = 0;; ++n) {
      {
        std::unique_lock lock(mutex_);
        if (!free_.wait(lock, stop, [&] { return n - given_ < kDepth; })) return;
      }
      Slot& slot = slots_[n % kDepth];
      try {
        slot.got = in_.read(reinterpret_cast<unsigned char*>(slot.buffer.data()), kBlock);
      } catch (...) {
        slot.error = std::current_exception();
      }
      const bool last = slot.error || slot.got < kBlock;
      {
        std::lock_guard lock(mutex_);
        ++filled_;
      }
      read_.notify_one();
      if (last) return;
    }
  }

  OpenFile& in_;
  std::array<Slot, kDepth> slots_;
  std::mutex mutex_;                  // guards the two counts
  std::condition_variable read_;      // a block was read
  std::condition_variable_any free_;  // a block was hashed
  std::size_t filled_ = 0;            // blocks read (or failed)
  std::size_t given_ = 0;             // blocks handed to the digest
  bool ended_ = false;                // the last block was handed over
  std::jthread reader_;               // last: stopped before the rest goes
};

// The digest of the blocks `next` hands over, one a call until it hands
// none, with the running count given to `progress` after each.
template <class Next>
std::string digestOf(Next&& next, const Progress& progress) {
  Digest digest;
  std::int64_t count = 0;
  const auto feed = [&](const unsigned char* bytes, std::size_t n) { digest.update(bytes, n); };
  for (;;) {
    const std::size_t got = next(feed);
    if (got == 0) break;
    count += static_cast<std::int64_t>(got);
    if (progress && !progress(count)) throw Cancelled();
  }
  return digest.hex();
}

}  // namespace

std::string sha256Of(const std::filesystem::path& file, const Progress& progress) {
  OpenFile in(file);
  if (in.size() > kReadAheadFrom) {
    in.adviseSequential();
    ReadAhead ahead(in);
    return digestOf([&](const auto& feed) { return ahead.next(feed); }, progress);
  }
  // The one block, reused for every read; left uncleared, as only what a
  // read filled is hashed.
  const auto buffer = BufferPool::shared().take(kBlock);
  auto* const block = reinterpret_cast<unsigned char*>(buffer.data());
  return digestOf(
      [&](const auto& feed) {
        const std::size_t got = in.read(block, kBlock);
        if (got > 0) feed(block, got);
        return got;
      },
      progress);
}

std::string sha256(std::string_view data) {
  Digest digest;
  digest.update(data.data(), data.size());
  return digest.hex();
}

bool Stamp::matches(const Stamp& other) const {
  return size == other.size && std::fabs(mtime - other.mtime) <= 1e-6;
}

std::optional<Stamp> stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

Stamp stampOf(const struct stat& st) {
  return Stamp{
      static_cast<std::int64_t>(st.st_size),
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

}  // namespace trov::FileHasher
