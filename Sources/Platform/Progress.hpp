#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trov {

// How far one piece of work has come, in units the work chooses (bytes,
// or a fixed 100), with child progresses that each stand for a share of
// the parent's units. Safe to read, move and observe from any thread.
class Progress : public std::enable_shared_from_this<Progress> {
 public:
  // Called with the new fractionCompleted() after every change, on the
  // thread that made it, with no lock of the progress held.
  using Observer = std::function<void(double fractionCompleted)>;

  // One observer's registration: the observer is called until this is
  // destroyed or stop() is called. A call already under way on another
  // thread may still end after that, so an observer keeps alive what it uses.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { stop(); }
    void stop();

   private:
    friend class Progress;
    struct List;
    Observation(std::weak_ptr<List> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
    std::weak_ptr<List> list_;
    std::uint64_t id_ = 0;
  };

  explicit Progress(std::int64_t totalUnitCount = 0);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t total);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t completed);

  // `child` counts for `pendingUnitCount` of this progress's units: its
  // fraction of them while it runs, all of them once it is complete. A
  // change of the child reaches this progress's observers only when this
  // progress is owned by a shared_ptr.
  void addChild(std::shared_ptr<const Progress> child, std::int64_t pendingUnitCount);

  [[nodiscard]] Observation observe(Observer observer) const;

  // The progress of a file operation names its file. While a download
  // runs, that is the file its bytes are being written into, and its units
  // are bytes: the total is the announced length (0 while unknown) and the
  // completed count the bytes already in the file from its start, so that
  // a reader may take them before the download ends. Absent for other work.
  std::optional<std::filesystem::path> fileURL() const;
  void setFileURL(std::filesystem::path file);
  // The progress in this tree that names a file: the most recently added
  // child's (searched depth first, as a work's later attempt is added after
  // an earlier one), else this one's. Null when none names a file, and for
  // a progress not owned by a shared_ptr that would have to name itself.
  std::shared_ptr<const Progress> fileProgress() const;

  // 0…1: the own completed units plus each child's share, over the total.
  // 0 while the total is not above 0.
  double fractionCompleted() const;
  bool isFinished() const { return fractionCompleted() >= 1.0; }

 private:
  struct Child {
    std::shared_ptr<const Progress> progress;
    std::int64_t pending;
    std::shared_ptr<Observation> link;  // passes the child's changes on
  };

  void changed() const;

  const std::shared_ptr<Observation::List> observers_;
  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t completed_ = 0;
  std::optional<std::filesystem::path> fileURL_;
  std::vector<Child> children_;
};

}  // namespace trov
