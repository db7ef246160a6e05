#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov::service {

// A path in the trov as requests name it: components joined by "/", no
// leading or trailing slash. The empty path is the top of the trov. Parsing
// refuses anything that could leave the storage folder: "." and ".."
// components, empty components (so no absolute paths), NUL bytes, and
// over-long names.
class TrovPath {
 public:
  static std::optional<TrovPath> parse(std::string_view text);
  // A single name for a rename: the same rules, and no "/".
  static bool isValidName(std::string_view name);

  TrovPath() = default;
  const std::string& text() const { return text_; }
  bool isTop() const { return text_.empty(); }
  std::string name() const;
  TrovPath parent() const;
  TrovPath child(std::string_view name) const;
  // True when `other` is this path or lies below it.
  bool contains(const TrovPath& other) const;
  std::vector<std::string> components() const;

  bool operator==(const TrovPath&) const = default;

 private:
  explicit TrovPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace trov::service
