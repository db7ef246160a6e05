#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TrovCore/Update/TrovVersion.hpp"

namespace trov {

// The maker's announcement of its newest build, read from the update feed.
struct UpdateFeed {
  // Why a feed was refused; the first failing check decides. Its text form
  // is the case name, with the value in brackets for a case that has one (a
  // text in double quotes): missing("url"), badSize(0), notJSON.
  class Problem : public std::exception {
   public:
    enum class Kind { missing, badVersion, badURL, badSize, notJSON, badHash };

    static Problem missing(std::string key) { return Problem(Kind::missing, std::move(key), 0); }
    static Problem badVersion(std::string text) {
      return Problem(Kind::badVersion, std::move(text), 0);
    }
    static Problem badURL(std::string text) { return Problem(Kind::badURL, std::move(text), 0); }
    static Problem badSize(std::int64_t size) { return Problem(Kind::badSize, {}, size); }
    static Problem notJSON() { return Problem(Kind::notJSON, {}, 0); }
    static Problem badHash() { return Problem(Kind::badHash, {}, 0); }

    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }
    std::int64_t size() const { return size_; }
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const Problem& a, const Problem& b) {
      return a.kind_ == b.kind_ && a.value_ == b.value_ && a.size_ == b.size_;
    }

   private:
    Problem(Kind kind, std::string value, std::int64_t size);
    Kind kind_;
    std::string value_;
    std::int64_t size_;
    std::string text_;
  };

  TrovVersion version;
  std::string url;  // https, on the feed's own host
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<TrovVersion> minOS;
  std::optional<std::string> date;  // as written; never interpreted

  friend bool operator==(const UpdateFeed&, const UpdateFeed&) = default;

  // Whether `url` is an address the feed fetched from `from` may name for
  // its build: https (as written) on the same host, compared ignoring case.
  static bool onFeedHost(std::string_view url, std::string_view from);

  // Reads the feed body fetched from `from`. Throws Problem only.
  static UpdateFeed decode(std::string_view body, std::string_view from);
};

}  // namespace trov
