#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/Published.hpp"
#include "Platform/SleepInhibitor.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Uuid.hpp"
#include "TrovApp/App/OwnerPorts.hpp"
#include "TrovApp/App/WindowOpener.hpp"
#include "TrovApp/Drives/DriveActions.hpp"
#include "TrovApp/Drives/Ingest.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// What the person chose on the ingest sheet beside the files and the place.
struct IngestOptions {
  bool emailMe = false;    // the service mails the person when it is in
  bool keepAwake = false;  // the computer does not sleep until it is in
};

// Putting a whole drive or card in the trov: offered when one is plugged in
// or chosen, begun with the service, sent by the engine as an ingest job,
// and reported to the service once every file has landed or the person has
// decided about the rest. Holds the computer awake while asked to.
//
// Triggered by: a plugged drive's notification, "Ingest a Drive…", the
// ingest sheet's start, the engine's job finishing (finished), the result
// sheet's buttons and the panel's conflict decisions; at start-up, an
// unreported ingest that is still sending. Changes: the published draft
// and outcome, the engine's job, the settings' remembered ingest places,
// the sleep hold, the shared activity list.
class DriveIngest {
 public:
  struct Ports {
    MainQueue& queue;
    TaskGroup& workers;
    TransferEngine& engine;
    TransferLog& log;
    const std::shared_ptr<TrovAPI>& api;  // the model's: replaced when the server changes
    WindowOpener& windows;
    Notifier& notifier;
    // None: an unbundled build, which shows no notifications.
    std::optional<std::string> bundleIdentifier;
    std::shared_ptr<SleepInhibitor> inhibitor;  // none keeps nothing awake
    FolderChooser chooseFolder;                 // empty: there is no chooser
    // Blocking; run on the workers.
    std::function<void(const std::filesystem::path&)> ejectDrive;
    // Empty: the system's.
    std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUIDOf;
    std::optional<std::string> user;  // where the chooser starts
    Published<std::optional<IngestDraft>>& pending;
    Published<std::optional<IngestOutcome>>& outcome;
    ReadSettings settings;
    ChangeSettings changeSettings;
  };

  explicit DriveIngest(Ports ports);
  DriveIngest(const DriveIngest&) = delete;
  DriveIngest& operator=(const DriveIngest&) = delete;

  // Asks for a drive with the folder chooser and offers it.
  void chooseDriveToIngest();
  // Publishes a new draft for the volume and opens Settings.
  void offerIngest(const std::filesystem::path& volume);
  // The engine has a job with an item neither finished nor failed.
  bool ingestBusy() const;
  // Begins the ingest with the service and hands the picks to the engine;
  // `done` gets IngestError (busy), the service's error, or null once the
  // files are added. The caller clears the pending draft.
  void startIngest(const IngestDraft& draft, const std::vector<std::filesystem::path>& picks,
                   const std::vector<std::string>& leftOut, const std::string& destination,
                   std::int64_t files, std::int64_t bytes, IngestOptions how,
                   std::function<void(std::exception_ptr error)> done);
  void stayAwake(const std::string& drive);
  void letGoOfAwake();
  bool awake() const { return awakeHold_ != nullptr; }
  // From the engine's jobFinished: `failed` counts conflicts too.
  void ingestFinished(std::int64_t verified, std::int64_t failed);
  // Tells the service the ingest is over, once per ingest.
  void reportIngest(Done done = {});
  // "Finish without them": reports, then shows the outcome as finished with
  // its left-out count kept.
  void finishWithoutThem();
  // "Try again": closes the result sheet and sends the failed files again.
  // Files in conflict wait for the person's decision on the panel.
  void tryAgain();
  // The person's decision on a file in conflict: send it over the trov's
  // copy, or leave the trov's copy.
  void decide(const Uuid& item, bool replace);
  void closeIngest();
  // At start-up: holds the computer awake again for an ingest still
  // sending, and lets go whenever the ingest's job goes.
  void resumeIngestIfNeeded();
  // Unmounts and powers off the drive; errors are ignored.
  void ejectDrive(const std::filesystem::path& volume);

 private:
  // An unreported ingest whose last file was settled without a run (a
  // conflict skipped, nothing to retry) ends here: the engine, having sent
  // nothing, says nothing.
  void settle();

  LiveSelf<DriveIngest> self_{this};
  Ports ports_;
  std::unique_ptr<SleepInhibitor::Hold> awakeHold_;
  // The ingest the hold was taken for: let go when the job goes.
  std::optional<std::int64_t> awakeFor_;
  Subscription awakeWatch_;
};

}  // namespace trov
