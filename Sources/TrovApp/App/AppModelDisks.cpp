/*
 * Offers a plugged-in disk through a notification that carries the volume's path and name, and
 * looks up volume UUIDs.
 */
#include "Platform/Volumes.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

void AppModel::offerDisk(const std::filesystem::path& url, const std::string& name) {
  const auto capacity = env_.volumeCapacityOf ? env_.volumeCapacityOf(url) : Volumes::capacity(url);
  // An unknown capacity counts as 0 used, which leaves the size out of the body; 100 total with 40
  // available gives 60.
  const std::int64_t used = capacity ? capacity->total - capacity->available : 0;
  const std::string body =
      used >= 1 ? Format::bytes(used) + " on it. Put it in the trov?" : "Put it in the trov?";
  notify(name + " is plugged in", body, "disk-",
         {{"volumePath", url.string()}, {"volumeName", name}}, false);
}

std::optional<std::string> AppModel::volumeUUID(const std::filesystem::path& url) {
  return Volumes::system().volumeUUID(url);
}

}  // namespace trov
