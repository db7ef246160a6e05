/*
 * Keeps typed settings in memory and mirrors them to a JSON file. The constructor loads the file
 * once; after that value() answers from the map alone, and set() changes the map and then writes
 * all of it out again. Each value is stored as an object with a single member whose name is its
 * type, which encodeValue writes and decodeValue reads, so the two must change together. One mutex
 * guards the map in value() and set().
 */
#include "Platform/UserDefaults.hpp"

#include <openssl/evp.h>

#include <type_traits>

#include "Platform/Json.hpp"

namespace trov {

namespace {

// There is no conversion between types: an integer asked for as a bool gives nothing, just like a
// missing key.
template <class T>
std::optional<T> as(const std::optional<UserDefaults::Value>& value) {
  if (!value) return std::nullopt;
  if (const T* v = std::get_if<T>(&*value)) return *v;
  return std::nullopt;
}

std::string toBase64(std::string_view bytes) {
  // Each group of three bytes, the last perhaps partial, takes four characters: 4 bytes need 4 *
  // ((4 + 2) / 3) = 8. EVP_EncodeBlock also writes a closing zero, which lands on the string's own
  // terminator and is not counted in its result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
  // Base64 comes in groups of four characters, and EVP_DecodeBlock refuses any other length.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder writes a zero byte for each "=" of the padding.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // For "AQIDBA==" the decoder reports 6 bytes, and taking off 2 for the padding leaves the 4 that
  // were encoded.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The type name is stored because JSON alone could not tell a date from a real, or data from a
// string. A new alternative in Value needs a branch here and one in decodeValue.
Json encodeValue(const UserDefaults::Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return Json{{"bool", v}};
        if constexpr (std::is_same_v<T, std::int64_t>) return Json{{"integer", v}};
        if constexpr (std::is_same_v<T, double>) return Json{{"real", v}};
        if constexpr (std::is_same_v<T, std::string>) return Json{{"string", v}};
        if constexpr (std::is_same_v<T, UserDefaults::Data>)
          return Json{{"data", toBase64(v.bytes)}};
        if constexpr (std::is_same_v<T, Date>)
          return Json{{"date", json::secondsSinceReferenceDate(v)}};
      },
      value);
}

std::optional<UserDefaults::Value> decodeValue(const Json& j) {
  // Exactly one member is expected, as in {"integer": 5}. An unknown type name falls through to
  // the end and also gives nothing.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto entry = j.begin();
  const std::string& type = entry.key();
  const Json& v = entry.value();
  try {
    if (type == "bool") return json::decode<bool>(v);
    if (type == "integer") return json::decode<std::int64_t>(v);
    if (type == "real") return json::decode<double>(v);
    if (type == "string") return json::decode<std::string>(v);
    if (type == "data") {
      if (auto bytes = fromBase64(json::decode<std::string>(v)))
        return UserDefaults::Data{std::move(*bytes)};
      return std::nullopt;
    }
    if (type == "date") return json::decodeDate(v, json::DateForm::referenceSeconds);
  } catch (const JsonDecodeError&) {
    // a value of the wrong form reads as no value
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UserDefaults::data(std::string_view key) const {
  if (auto d = as<Data>(value(key))) return std::move(d->bytes);
  return std::nullopt;
}

std::optional<Date> UserDefaults::date(std::string_view key) const {
  return as<Date>(value(key));
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  return as<std::string>(value(key));
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  return as<bool>(value(key));
}

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  const auto text = readFile(file_);
  if (!text) return;
  try {
    const Json j = json::parse(*text);
    if (!j.is_object()) return;
    for (const auto& [key, entry] : j.items()) {
      // An entry that does not decode is skipped by itself, so the others still load.
      if (auto v = decodeValue(entry)) values_.emplace(key, std::move(*v));
    }
  } catch (const JsonDecodeError&) {
    // An unreadable file counts as empty; the next change replaces it.
  }
}

std::filesystem::path JsonFileUserDefaults::defaultPath(const Folders& folders,
                                                        std::string_view appFolder) {
  return folders.configHome / appFolder / "defaults.json";
}

std::optional<UserDefaults::Value> JsonFileUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // The value is copied while the lock is held, so a later set() cannot change what the caller
  // received.
  return it->second;
}

// An empty value removes the key. The lock is held through the write as well, so files are written
// in the same order as the changes and an older state cannot replace a newer one.
void JsonFileUserDefaults::set(std::string_view key, std::optional<Value> value) {
  std::lock_guard lock(mutex_);
  if (value)
    values_.insert_or_assign(std::string(key), std::move(*value));
  else if (const auto it = values_.find(key); it != values_.end())
    values_.erase(it);
  Json j = Json::object();
  try {
    // The whole map is written each time, so a change that failed to reach the disk earlier goes
    // out with the next write that succeeds.
    for (const auto& [k, v] : values_) j[k] = encodeValue(v);
    // The folder must exist before the file can be written. The modes 0700 and 0600 give access to
    // the owner only.
    createFolder(file_.parent_path(), 0700);
    writeFileAtomically(file_, j.dump(), 0600);
  } catch (const std::exception&) {
    // As the system's defaults do, a value that cannot be written stays in
    // memory for this run; nothing waits on the disk.
  }
}

}  // namespace trov
