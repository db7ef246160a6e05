#include "TrovApp/App/Diagnostics.hpp"

#include "TrovApp/App/NotBuilt.hpp"

namespace trov {

Diagnostics::Diagnostics(MainQueue& queue, UserDefaults& defaults)
    : queue_(queue), defaults_(defaults) {}

void Diagnostics::setModel(AppModelRef model) {
  model_ = model;
}

void Diagnostics::start() {
  reportNotBuilt("Diagnostics::start");
}

void Diagnostics::sendIfDue(double) {
  reportNotBuilt("Diagnostics::sendIfDue");
}

void Diagnostics::sendIfProblemsChanged() {
  reportNotBuilt("Diagnostics::sendIfProblemsChanged");
}

Date Diagnostics::lastSent() const {
  reportNotBuilt("Diagnostics::lastSent");
  return Date{};
}

void Diagnostics::send(AppModel&, std::function<void()> done) {
  reportNotBuilt("Diagnostics::send");
  if (done) done();
}

std::vector<std::pair<std::string, std::filesystem::path>> Diagnostics::sources() const {
  reportNotBuilt("Diagnostics::sources");
  return {};
}

DiagnosticsReport::Snapshot Diagnostics::snapshot(const AppModel&) const {
  reportNotBuilt("Diagnostics::snapshot");
  return {};
}

}  // namespace trov
