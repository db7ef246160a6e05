/*
 * Small pieces the store shares: the root id and column list for its rows, the clock, text checks
 * that answer with an empty optional or a ServiceError, and SHA-256 hashing. Sha256 takes bytes in
 * any number of update() calls and turns the result into text through hex(), whose lowercase
 * output is the form isSha256Hex() accepts.
 */
#pragma once

// Helpers shared by the store's source files; not for other users.

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ServiceStore.hpp"

namespace trov::service::detail {

// The id of the top of the trov.
constexpr std::int64_t kRootId = 0;

// The columns an Item is read from, in order.
constexpr const char* kItemColumns = "id, path, parent, is_dir, size, mtime, sha256";

// Wall-clock time in seconds with a fraction. It can step backwards when the system clock is set,
// so it does not suit measuring how long something took.
inline double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the high four bits first, so the byte 0xAF becomes "af".
inline std::string hex(const unsigned char* bytes, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Capital letters are refused, which leaves one spelling per digest and lets digests be compared
// as plain text.
inline bool isSha256Hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The whole text must be the number: "12a" stops at the "a" and gives nothing, as do empty text, a
// leading "+" or space, and a value too large for 64 bits. A leading "-" is accepted.
inline std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty text passes and means the top of the trov, so a caller that cannot work on the top must
// check isTop() itself.
inline TrovPath requirePath(const std::string& text) {
  auto path = TrovPath::parse(text);
  if (!path) throw ServiceError(400, "That is not a usable path in the trov: " + text);
  return *path;
}

inline Json conflictBody(const std::string& message) {
  return Json{{"error", message}, {"conflict", true}};
}

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold.
inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Streams bytes through SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // Call this once, after the last update(): finalizing ends the context, and nothing here starts
  // it again.
  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    return hex(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace trov::service::detail
