/*
 * Assembles the updater from the standard environment, replacing the hooks that depend on the
 * application: the permission to update by itself, the quit and the opening of a page. The session
 * is created first because the environment takes a reference to it, so it must stay declared
 * before the updater and outlive it.
 */
#include "TrovApp/App/AppUpdater.hpp"

#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovCore/Update/UpdateSource.hpp"

namespace trov {

AppUpdater::AppUpdater(MainQueue& queue, TransferLog& log, UserDefaults& defaults,
                       const std::vector<std::string>& arguments, Hooks hooks)
    : session_(makeHttpSession({.caPem = UpdateSource::trustAnchors()})),
      updater_(environment(queue, *session_, log, defaults, arguments, std::move(hooks))) {}

Updater::Environment AppUpdater::environment(MainQueue& queue, HttpSession& session,
                                             TransferLog& log, UserDefaults& defaults,
                                             const std::vector<std::string>& arguments,
                                             Hooks hooks) {
  auto env = Updater::standardEnvironment(queue, session, log, AppVersion::string(), arguments);
  // Evaluated at each call, so a changed setting counts without a restart. The defaults are held
  // by reference and must outlive the updater.
  env.autoAllowed = [&defaults] { return AppSettings::autoUpdateAllowed(defaults); };
  env.terminate = std::move(hooks.terminate);
  env.openURL = std::move(hooks.openURL);
  return env;
}

}  // namespace trov
