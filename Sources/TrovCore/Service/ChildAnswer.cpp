#include "TrovCore/Service/ChildAnswer.hpp"

#include <optional>
#include <string>

#include "Platform/Json.hpp"

namespace trov {

ChildAnswer ChildAnswer::from(int status, std::string_view body) {
  try {
    const Json j = json::parse(body);
    if (status == 200) return {Child{json::decode<TrovItem>(j)}};
    if (status == 404 || status == 405) {
      // The error body: "error" and "gone", both optional; "gone" changes nothing.
      auto error = json::optional<std::string>(j, "error");
      (void)json::optional<bool>(j, "gone");
      if (error) return {None{}};
    }
  } catch (const JsonDecodeError&) {
    // An unreadable answer cannot tell whether the child exists.
  }
  return {NoRoute{}};
}

}  // namespace trov
