#include <chrono>

#include "Platform/UrlComponents.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

using namespace std::chrono_literals;

void AppModel::settingsChanged(const AppSettings& old) {
  // A copy: a step below may assign the settings again.
  const AppSettings now = settings_.get();

  if (auto bytes = now.stored())
    env_.defaults.set(AppSettings::defaultsKey, UserDefaults::Data{std::move(*bytes)});

  if (now.officeHours != old.officeHours) engine_->setOfficeHours(now.officeHours);

  const std::int64_t rate = now.limitBytesPerSecond();
  if (rate != engine_->limiter().bytesPerSecond()) {
    engine_->limiter().setBytesPerSecond(rate);
    log_->write(rate < 1 ? std::string("Upload speed limit off")
                         : "Upload speed limited to " + Format::rate(static_cast<double>(rate)));
  }

  if (now.serverURL != old.serverURL && AppSettings::isServer(now.serverURL) &&
      UrlComponents::parse(now.serverURL)) {
    api_ = makeServiceClient(now.serverURL);
    engine_->setApi(api_);
    log_->write("Server set to " + now.serverURL);
  }

  if (now.finderOn != old.finderOn) {
    handOver_->syncFinder(SyncReason::switched);
  } else if (now.finderRoot != old.finderRoot) {
    handOver_->syncFinder(SyncReason::refresh);
  } else if (now.finderFolders != old.finderFolders) {
    // Folder ticks in quick succession make one re-sync, after the last.
    handOver_->foldersChanged();
  }
}

BoolBinding AppModel::autoUpdateSwitch() {
  return {[ref = ref()] {
            auto* model = ref.get();
            return !model || model->settings().autoUpdate.value_or(true);
          },
          [ref = ref()](bool on) {
            if (auto* model = ref.get())
              model->changeSettings([on](AppSettings& s) { s.autoUpdate = on; });
          }};
}

}  // namespace trov
