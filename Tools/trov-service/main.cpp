// trov-service: the local trov service, for development and tests.
//
//   trov-service --data FOLDER [--port N] [--host 127.0.0.1]
//                [--tls-cert FILE --tls-key FILE] [--faults FILE]
//                [--chunk-size BYTES] [--quota BYTES] [--sign-in-code]
//                [--sample-token FILE [--sample-account NAME]]
//                [--downloads FOLDER]
//
// --downloads serves the files of FOLDER under /downloads/ (an update feed
// and its archives) to anyone.
//
// The sample token belongs to one of the sample accounts: admin (the
// default), change, download or view.
//
// Prints "listening on http://127.0.0.1:PORT/" once it serves.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovService.hpp"

namespace {

std::atomic<bool> quit{false};

void usage() {
  std::cerr << "usage: trov-service --data FOLDER [--port N] [--host 127.0.0.1]\n"
               "                    [--tls-cert FILE --tls-key FILE] [--faults FILE]\n"
               "                    [--chunk-size BYTES] [--quota BYTES] [--sign-in-code]\n"
               "                    [--sample-token FILE [--sample-account NAME]]\n"
               "                    [--downloads FOLDER]\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trov::service;
  TrovService::Options options;
  std::optional<std::string> faultsFile;
  std::optional<std::string> sampleTokenFile;
  std::string sampleAccount = "admin";
  bool signInCode = false;
  std::mutex consoleMutex;
  options.console = [&](const std::string& line) {
    std::lock_guard lock(consoleMutex);
    std::cout << line << std::endl;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--data")
        options.dataFolder = value();
      else if (arg == "--port")
        options.port = std::stoi(value());
      else if (arg == "--host")
        options.host = value();
      else if (arg == "--tls-cert")
        options.tlsCertificate = value();
      else if (arg == "--tls-key")
        options.tlsKey = value();
      else if (arg == "--downloads")
        options.downloadsFolder = value();
      else if (arg == "--faults")
        faultsFile = value();
      else if (arg == "--chunk-size")
        options.chunkSize = std::stoll(value());
      else if (arg == "--sign-in-code")
        signInCode = true;
      else if (arg == "--sample-token")
        sampleTokenFile = value();
      else if (arg == "--sample-account")
        sampleAccount = value();
      else if (arg == "--quota")
        options.quota = std::stoll(value());
      else {
        usage();
        return 2;
      }
    } catch (const std::logic_error&) {
      std::cerr << "trov-service: " << arg << " needs a number\n";
      return 2;
    }
  }
  if (options.dataFolder.empty()) {
    usage();
    return 2;
  }
  try {
    TrovService service(options);
    if (faultsFile) {
      std::ifstream in(*faultsFile);
      if (!in) throw std::runtime_error("cannot read " + *faultsFile);
      std::stringstream text;
      text << in.rdbuf();
      service.faults().addJson(nlohmann::json::parse(text.str()));
    }
    int port = service.start();
    (void)port;
    options.console("listening on " + service.baseURL());
    if (signInCode) options.console("sign-in code: " + service.store().issueCode());
    if (sampleTokenFile) {
      // A ready token for the sample user, kept in a private file rather than
      // printed, for TROV_TOKEN.
      trov::writeFileAtomically(
          *sampleTokenFile, service.store().issueToken("Sample Mac", sampleAccount) + "\n", 0600);
      options.console("sample device token (" + sampleAccount + ") in " + *sampleTokenFile);
      options.console("start Trov with TROV_SERVER=" + service.baseURL() + " TROV_TOKEN=$(cat " +
                      *sampleTokenFile + "), or sign in with the code");
    }
    std::signal(SIGINT, [](int) { quit = true; });
    std::signal(SIGTERM, [](int) { quit = true; });
    while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service.stop();
  } catch (const std::exception& e) {
    std::cerr << "trov-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
