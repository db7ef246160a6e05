#include "RunningDigest.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace trov {

RunningDigest::RunningDigest(bool empty) {
  if (!empty) return;
  context_ = EVP_MD_CTX_new();
  if (context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) drop();
}

RunningDigest::~RunningDigest() {
  drop();
}

void RunningDigest::drop() {
  EVP_MD_CTX_free(context_);
  context_ = nullptr;
}

void RunningDigest::giveUp() {
  std::lock_guard lock(mutex_);
  drop();
}

void RunningDigest::wrote(const char* bytes, std::size_t size, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (!context_) return;
  if (offset != end_ || EVP_DigestUpdate(context_, bytes, size) != 1) return drop();
  end_ += size;
}

void RunningDigest::resized(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (size != end_) drop();
}

std::optional<std::string> RunningDigest::digestOf(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!context_ || size != end_) return std::nullopt;
  // Finishing a copy leaves the running digest able to go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = copy && EVP_MD_CTX_copy_ex(copy, context_) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  if (!done) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace trov
