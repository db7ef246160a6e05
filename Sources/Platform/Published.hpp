#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace trov {

// Ends a subscription when dropped.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

 private:
  std::function<void()> cancel_;
};

// A value that tells its observers when it changes. Lives on the main queue:
// set() and the observers run there, so observers are called in line.
template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() : state_(std::make_shared<State>()) {}
  explicit Published(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  const T& get() const { return state_->value; }
  const T& operator*() const { return state_->value; }
  const T* operator->() const { return &state_->value; }

  // Stores the value and tells every observer, even when it is unchanged, as
  // a published property does on every assignment.
  void set(T value) {
    state_->value = std::move(value);
    notify();
  }

  // Changes the value in place, then tells the observers once.
  template <class F>
  void modify(F&& change) {
    change(state_->value);
    notify();
  }

  [[nodiscard]] Subscription subscribe(Observer observer) {
    const std::uint64_t id = state_->nextId++;
    state_->observers.emplace(id, std::move(observer));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
      if (auto state = weak.lock()) state->observers.erase(id);
    });
  }

 private:
  struct State {
    State() = default;
    explicit State(T initial) : value(std::move(initial)) {}
    T value{};
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextId = 0;
  };

  void notify() {
    // Copy first: an observer may subscribe or unsubscribe while we call.
    auto observers = state_->observers;
    const auto keep = state_;
    for (auto& [id, observer] : observers) {
      if (keep->observers.count(id)) observer(keep->value);
    }
  }

  std::shared_ptr<State> state_;
};

// A published value that everyone may read and observe and only `Owner`
// may change.
template <class Owner, class T>
class OwnedPublished {
 public:
  OwnedPublished() = default;
  explicit OwnedPublished(T initial) : value_(std::move(initial)) {}

  const T& get() const { return value_.get(); }
  const T& operator*() const { return value_.get(); }
  const T* operator->() const { return &value_.get(); }
  [[nodiscard]] Subscription subscribe(typename Published<T>::Observer observer) {
    return value_.subscribe(std::move(observer));
  }

 private:
  friend Owner;
  void set(T value) { value_.set(std::move(value)); }
  template <class F>
  void modify(F&& change) {
    value_.modify(std::forward<F>(change));
  }

  Published<T> value_;
};

}  // namespace trov
