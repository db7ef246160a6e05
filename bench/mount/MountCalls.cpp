/*
 * Shared helpers for the mount benchmark: number and target formatting for its tables, one-shot
 * HTTP calls to the service, and counts of what the service and the host's folders hold. The two
 * counts look at opposite ends of an upload, one paging through the service's records and the
 * other listing a local folder. The wait for the host to finish sending polls the local count
 * until it reaches zero.
 */
#include "MountCalls.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "Harness.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov::bench {

namespace fs = std::filesystem;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string met(bool ok) {
  return ok ? "met" : "**missed**";
}

std::string firstLoad() {
  const std::string all = loadAverage();
  return all.substr(0, all.find(' '));
}

std::string control(const std::string& baseURL, const std::string& method, const std::string& path,
                    const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot start libcurl");
  std::string url = baseURL;
  if (url.empty() || url.back() != '/') url += '/';
  url += path;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // POSTFIELDS alone would make this a POST; CUSTOMREQUEST keeps the caller's method. libcurl does
  // not copy the body, which outlives the transfer here.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // Makes a status of 400 or above fail the transfer, so it ends in the throw below.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(curl);
  // libcurl holds only a pointer to the list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK)
    throw std::runtime_error(method + " " + path + " failed: " + curl_easy_strerror(code));
  return answer;
}

std::int64_t recordsIn(HTTPTrovAPI& api, const std::string& folder) {
  std::int64_t id = 0;
  try {
    id = api.item(folder, {}).id;
  } catch (const TrovAPIError&) {
    // Only the folder's lookup is covered; an error while paging reaches the caller.
    return 0;
  }
  std::int64_t files = 0;
  std::string cursor;
  for (;;) {
    const TrovPage page = api.children(id, cursor, 1000, {});
    files += std::count_if(page.items.begin(), page.items.end(),
                           [](const TrovItem& item) { return !item.isDir; });
    // With 2,500 children and full pages, the third page ends the loop.
    if (!page.more) return files;
    cursor = page.cursor;
  }
}

std::int64_t filesIn(const fs::path& folder) {
  std::error_code notYet;
  std::int64_t n = 0;
  // The error_code overloads turn a missing folder into a count of 0 instead of an exception.
  for (auto it = fs::directory_iterator(folder, notYet); !notYet && it != fs::directory_iterator();
       it.increment(notYet))
    ++n;
  return n;
}

void waitDrained(const fs::path& unsent, const fs::path& hostLog) {
  Stopwatch t;
  while (filesIn(unsent) > 0) {
    if (t.seconds() > 1800)
      throw std::runtime_error("the host kept unsent files for 30 min; see " + hostLog.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace trov::bench
