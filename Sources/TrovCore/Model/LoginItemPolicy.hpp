#pragma once

#include <optional>

namespace trov {

// What to do about opening the application at login. Once the person has
// been asked, the login item is left alone.
namespace LoginItemPolicy {

// On; registered but waiting for the person's approval; not registered.
enum class Status { enabled, requiresApproval, notRegistered };
// `registerItem` stands for registering the login item (`register` is a keyword).
enum class Step { leaveAlone, registerItem, sayItNeedsApproval };

Step next(std::optional<bool> askedBefore, Status status);
Step afterRegistering(Status status);

}  // namespace LoginItemPolicy

}  // namespace trov
