#pragma once

#include <optional>
#include <string>

#include "Platform/MainBundle.hpp"

namespace trov::test {

// Makes the process look like a given build for one test, then puts the
// identifier back.
class ScopedBundleID {
 public:
  explicit ScopedBundleID(std::optional<std::string> identifier)
      : saved_(MainBundle::identifier()) {
    MainBundle::setIdentifier(std::move(identifier));
  }
  ~ScopedBundleID() { MainBundle::setIdentifier(saved_); }
  ScopedBundleID(const ScopedBundleID&) = delete;
  ScopedBundleID& operator=(const ScopedBundleID&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace trov::test
