#pragma once

#include <string_view>
#include <variant>

#include "TrovCore/Service/TrovItem.hpp"

namespace trov {

// The answer to looking up one child of a folder by name.
struct ChildAnswer {
  struct Child {
    TrovItem item;
    bool operator==(const Child&) const = default;
  };
  // The service says there is no child of that name.
  struct None {
    bool operator==(const None&) const = default;
  };
  // No usable answer: the service may not know the lookup at all.
  struct NoRoute {
    bool operator==(const NoRoute&) const = default;
  };

  std::variant<Child, None, NoRoute> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  bool operator==(const ChildAnswer&) const = default;

  // 200 with an item is the child; 404 or 405 with the service's own error
  // body is none; anything else cannot tell. Never fails.
  static ChildAnswer from(int status, std::string_view body);
};

}  // namespace trov
