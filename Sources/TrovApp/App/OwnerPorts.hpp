#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace trov {

struct AppSettings;

// How the model's owners (the drop queue, the session, ingest, the
// file-manager hand-over, housekeeping) hold themselves in tasks and timers:
// weakly, as AppModelRef holds the model. get() gives the owner while it
// lives and null once it is gone; main queue only.
template <class T>
class LiveRef {
 public:
  LiveRef() = default;
  explicit LiveRef(std::weak_ptr<T* const> owner) : owner_(std::move(owner)) {}
  T* get() const {
    const auto held = owner_.lock();
    return held ? *held : nullptr;
  }

 private:
  std::weak_ptr<T* const> owner_;
};

// The strong end an owner keeps as its first member, so that it goes last.
template <class T>
class LiveSelf {
 public:
  explicit LiveSelf(T* owner) : self_(std::make_shared<T* const>(owner)) {}
  LiveRef<T> ref() const { return LiveRef<T>(self_); }

 private:
  std::shared_ptr<T* const> self_;
};

// The ports most owners share: the model's settings, read and changed (one
// change stores and applies them once), and a notification to post.
using Done = std::function<void()>;
using ReadSettings = std::function<const AppSettings&()>;
using ChangeSettings = std::function<void(const std::function<void(AppSettings&)>& change)>;
// title, body, the id's prefix (ends in "-"), user info, sound.
using Notify = std::function<void(const std::string& title, const std::string& body,
                                  const std::string& idPrefix,
                                  const std::map<std::string, std::string>& userInfo, bool sound)>;

}  // namespace trov
