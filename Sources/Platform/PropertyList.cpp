#include "Platform/PropertyList.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace fs = std::filesystem;

namespace trov {

namespace {

// Seconds between 1970 and 2001, the epoch of property-list dates.
constexpr std::int64_t referenceEpoch = 978'307'200;

// What the library hands back from malloc.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<char, Free>;

// A string node's text by pointer and length. The library's own getter
// asserts (and so aborts the process) when the text holds a NUL byte.
std::string stringOf(plist_t node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// A dictionary key's text; nothing when it holds a NUL byte, which no
// lookup by name could match honestly. The library offers no length for a
// key, so the key goes out as a one-string binary list and back, where it
// reads as a string with its true length.
std::optional<std::string> keyOf(plist_t keyNode) {
  char* binary = nullptr;
  std::uint32_t size = 0;
  plist_to_bin(keyNode, &binary, &size);
  const Malloced bytes(binary);
  if (!bytes) return std::nullopt;
  plist_t copy = nullptr;
  plist_from_bin(bytes.get(), size, &copy);
  if (!copy) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(copy, plist_free);
  if (plist_get_node_type(copy) != PLIST_STRING) return std::nullopt;
  std::string key = stringOf(copy);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  return key;
}

std::optional<PropertyList> convert(plist_t node, int depth) {
  if (!node || depth > 512) return std::nullopt;
  PropertyList v;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      v.kind = PropertyList::Kind::string;
      v.text = stringOf(node);
      return v;
    case PLIST_UINT: {
      std::uint64_t n = 0;
      plist_get_uint_val(node, &n);
      v.kind = PropertyList::Kind::integer;
      v.integer = static_cast<std::int64_t>(n);  // negative integers come back as two's complement
      return v;
    }
    case PLIST_REAL:
      v.kind = PropertyList::Kind::real;
      plist_get_real_val(node, &v.real);
      return v;
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      v.kind = PropertyList::Kind::boolean;
      v.boolean = b != 0;
      return v;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      v.kind = PropertyList::Kind::date;
      v.date = Date{std::chrono::seconds(referenceEpoch + sec) + std::chrono::microseconds(usec)};
      return v;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      const Malloced bytes(data);
      v.kind = PropertyList::Kind::data;
      if (bytes) v.text.assign(bytes.get(), static_cast<size_t>(length));
      return v;
    }
    case PLIST_ARRAY: {
      v.kind = PropertyList::Kind::array;
      const std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    case PLIST_DICT: {
      v.kind = PropertyList::Kind::dictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      const std::unique_ptr<void, Free> iterOwner(it);
      for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(node, it, nullptr, &value);  // the key's own getter asserts
        if (!value) break;
        auto key = keyOf(plist_dict_item_get_key(value));
        auto item = convert(value, depth + 1);
        if (!key || !item) return std::nullopt;
        v.keys.push_back(std::move(*key));
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

const PropertyList* PropertyList::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::optional<PropertyList> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return convert(root, 0);
}

std::optional<PropertyList> readPropertyList(const fs::path& path) {
  const auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return parsePropertyList(*bytes);
}

}  // namespace trov
