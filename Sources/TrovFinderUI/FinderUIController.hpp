#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Background.hpp"
#include "FinderUIPorts.hpp"
#include "JobModel.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "ShareModel.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovProvider/ItemIdentity.hpp"

namespace trov {

// The small panel shown while the items resolve, or in place of a window.
struct Notice {
  std::string title;
  std::string text;
  bool busy = false;  // a spinner, and Cancel in place of OK
  bool operator==(const Notice&) const = default;
};

// Opens the window for a file-manager action on items of the trov (share,
// job), or a notice, and ends the request as completed or cancelled. Lives
// on the main queue.
class FinderUIController {
 public:
  static constexpr std::string_view cancelDomain = "FPUIErrorDomain";
  static constexpr std::int64_t cancelCode = 0;  // the person cancelled

  // What shows the views and ends the request.
  class Window {
   public:
    virtual ~Window() = default;
    virtual void showNotice(const Notice& notice) = 0;
    virtual void showShare(std::shared_ptr<ShareModel> model) = 0;
    virtual void showJob(std::shared_ptr<JobModel> model) = 0;
    virtual void completeRequest() = 0;
    virtual void cancelRequest(const ProviderError& error) = 0;
  };

  // Where the items of one domain are for the person. Called off the main queue.
  class Locator {
   public:
    virtual ~Locator() = default;
    // Where the item named `identifier` is; throws when it cannot say.
    virtual std::filesystem::path userVisibleURL(const std::string& identifier) = 0;
    // The item identifier of the file at `file`; none when it has neither
    // an identifier nor an error to give.
    virtual std::optional<std::string> identifierOfFile(const std::filesystem::path& file) = 0;
  };

  struct Options {
    FinderUIPorts ports;
    Window& window;
    // The locator of a domain; null when no domain of that name is known.
    std::function<std::shared_ptr<Locator>(const std::string& domain)> locatorFor;
    // The service client for a connection whose server is `url`.
    std::function<std::shared_ptr<TrovAPI>(const SharedConnection& connection,
                                           const std::string& url)>
        makeAPI;
  };

  explicit FinderUIController(Options options);

  // `identifiers`: item identifiers or the items' paths, as the file manager gave them.
  void prepareForAction(const std::string& action, const std::vector<std::string>& identifiers,
                        const std::optional<std::string>& domain);
  void prepareForError(const std::string& description);

  // Service ids of the identifiers that map, in order; the others are logged and skipped.
  static std::vector<std::int64_t> resolve(const std::vector<std::string>& identifiers,
                                           const ItemIdentity& identity,
                                           const std::optional<std::string>& domain,
                                           Locator* locator,
                                           const std::function<void(const std::string&)>& problem);

  void cancel();
  void finish();

 private:
  void show(const Notice& notice);
  void log(LogLevel level, const std::string& line) const;

  Options options_;
  std::weak_ptr<ShareModel> share_;
  Background background_;
};

}  // namespace trov
