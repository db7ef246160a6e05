#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"

namespace trov {

// The application's small typed preferences, kept between launches under
// string keys, as the system's user defaults keep them.
class UserDefaults {
 public:
  // Raw bytes, kept apart from text so a value reads back as what was set.
  struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
  };
  using Value = std::variant<bool, std::int64_t, double, std::string, Data, Date>;

  virtual ~UserDefaults() = default;

  virtual std::optional<Value> value(std::string_view key) const = 0;
  // Stores the value, or removes the key for none. A value that cannot be
  // kept on disk is still kept for this run.
  virtual void set(std::string_view key, std::optional<Value> value) = 0;

  // The value when it has that type; none for a missing key or another type.
  std::optional<std::string> data(std::string_view key) const;
  std::optional<Date> date(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
};

// The defaults of the programs: one JSON file, each value tagged with its
// type ({"settings":{"data":"<base64>"},"lastSent":{"date":<seconds since
// 2001>}}), read once and replaced atomically with mode 0600 on every change.
// A file that cannot be read counts as empty; an entry that cannot be read
// is left out.
class JsonFileUserDefaults final : public UserDefaults {
 public:
  explicit JsonFileUserDefaults(std::filesystem::path file);

  // <config>/<appFolder>/defaults.json
  static std::filesystem::path defaultPath(const Folders& folders, std::string_view appFolder);

  std::optional<Value> value(std::string_view key) const override;
  void set(std::string_view key, std::optional<Value> value) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Value, std::less<>> values_;
};

}  // namespace trov
