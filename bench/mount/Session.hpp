#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Harness.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov::bench {

// The person's session the host runs in: home, runtime folder, state and
// group container in `folder`, for this process and the programs it starts.
inline void enterSession(const std::filesystem::path& folder) {
  for (const auto& [name, in] : std::vector<std::pair<const char*, std::filesystem::path>>{
           {"HOME", folder / "home"},
           {"XDG_RUNTIME_DIR", folder / "run"},
           {"XDG_STATE_HOME", folder / "state"},
           {"TROV_GROUP_CONTAINER", folder / "group"}}) {
    std::filesystem::create_directories(in);
    ::chmod(in.c_str(), 0700);
    ::setenv(name, in.c_str(), 1);
  }
}

// The connection the application leaves for the host in the session's
// group container: the service, the trov shown from `rootID`.
inline void writeConnection(const ServiceProcess& service, std::int64_t rootID,
                            const std::filesystem::path& folder) {
  SharedConnection connection;
  connection.server = service.baseURL();
  connection.token = service.token();
  connection.clientName = "Bench Films";
  connection.rootID = rootID;
  connection.level = 5;
  if (!SharedStore::write(connection, folder / "group"))
    throw std::runtime_error("cannot write the connection");
}

}  // namespace trov::bench
