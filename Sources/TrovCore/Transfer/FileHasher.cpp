#include "TrovCore/Transfer/FileHasher.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Platform/BufferPool.hpp"
#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov::FileHasher {

namespace {

constexpr std::size_t kBlock = 1'048'576;

// One SHA-256 computation through OpenSSL's digest interface.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail();
  }
  void update(const void* bytes, std::size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), bytes, n) != 1) fail();
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &n) != 1) fail();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
      text += kDigits[digest[i] >> 4];
      text += kDigits[digest[i] & 0x0f];
    }
    return text;
  }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("SHA-256 is not available"); }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) fail("cannot open");
  }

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

}  // namespace

std::string sha256Of(const std::filesystem::path& file, const Progress& progress) {
  OpenFile in(file);
  Digest digest;
  // The one block, reused for every read; left uncleared, as only what a
  // read filled is hashed.
  const auto buffer = BufferPool::shared().take(kBlock);
  auto* const block = reinterpret_cast<unsigned char*>(buffer.data());
  std::int64_t count = 0;
  for (;;) {
    const std::size_t got = in.read(block, kBlock);
    if (got == 0) break;
    digest.update(block, got);
    count += static_cast<std::int64_t>(got);
    if (progress && !progress(count)) throw Cancelled();
  }
  return digest.hex();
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
  return Stamp{
      static_cast<std::int64_t>(st.st_size),
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

}  // namespace trov::FileHasher
