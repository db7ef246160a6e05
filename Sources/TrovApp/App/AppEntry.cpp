#include "TrovApp/App/AppEntry.hpp"

#include <unistd.h>

#include "Platform/RunningCopies.hpp"
#include "TrovCore/Model/SingleInstance.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

InstanceFacts InstanceFacts::current(const Folders& folders) {
  InstanceFacts facts{.pid = static_cast<std::int32_t>(getpid()),
                      .euid = static_cast<std::uint32_t>(geteuid()),
                      .others = otherRunningCopies()};
  facts.lockTaken = SingleInstance::takeLock(SingleInstance::lockPath(folders));
  return facts;
}

std::optional<int> standAsideIfAnotherCopyIsRunning(const InstanceFacts& facts,
                                                    const Folders& folders,
                                                    const std::function<void()>& activate) {
  const auto verdict =
      SingleInstance::verdict(facts.euid, facts.others, facts.pid, facts.lockTaken);
  if (verdict.kind == SingleInstance::Verdict::Kind::carryOn) return std::nullopt;
  TransferLog(TransferLog::defaultPath(folders), TransferLog::standardMaxBytes)
      .write("Trov is standing aside: " + verdict.why);
  if (activate) activate();
  return 0;
}

}  // namespace trov
