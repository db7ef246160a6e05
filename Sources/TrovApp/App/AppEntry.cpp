/*
 * Gathers what is known about other copies, then turns the verdict on it into either nothing,
 * meaning carry on, or an exit status. The facts must be taken first, since taking them also tries
 * for the lock.
 */
#include "TrovApp/App/AppEntry.hpp"

#include <unistd.h>

#include "Platform/LineSocket.hpp"
#include "TrovCore/Model/SingleInstance.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

InstanceFacts InstanceFacts::current(const Folders& folders,
                                     const std::optional<std::filesystem::path>& socket) {
  InstanceFacts facts{.pid = static_cast<std::int32_t>(getpid()),
                      .euid = static_cast<std::uint32_t>(geteuid()),
                      .others = {},
                      .lockTaken = false};
  // The listener may be this very process, which must not count as another copy. No socket or no
  // listener leaves the list empty.
  if (const auto listener = socket ? listenerProcess(*socket) : std::nullopt;
      listener && *listener != facts.pid)
    facts.others.push_back(*listener);
  facts.lockTaken = SingleInstance::takeLock(SingleInstance::lockPath(folders));
  return facts;
}

std::optional<int> standAsideIfAnotherCopyIsRunning(const InstanceFacts& facts,
                                                    const Folders& folders,
                                                    const std::function<int()>& handOver) {
  const auto verdict =
      SingleInstance::verdict(facts.euid, facts.others, facts.pid, facts.lockTaken);
  if (verdict.kind == SingleInstance::Verdict::Kind::carryOn) return std::nullopt;
  TransferLog(TransferLog::defaultPath(folders), TransferLog::standardMaxBytes)
      .write("Trov is standing aside: " + verdict.why);
  // Root leaves with 0 even when a handOver is given; otherwise its result becomes the exit
  // status.
  if (facts.euid == 0 || !handOver) return 0;
  return handOver();
}

}  // namespace trov
