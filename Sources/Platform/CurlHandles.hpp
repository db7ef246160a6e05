#pragma once

// Owning handles for libcurl's objects, so every way out frees them. The
// easy, multi and share handles are all `void` to C++, so each has a deleter
// type of its own.

#include <curl/curl.h>

#include <memory>

namespace trov {

namespace curl_detail {
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
}  // namespace curl_detail

using CurlEasy = std::unique_ptr<CURL, curl_detail::EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, curl_detail::MultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, curl_detail::ShareDeleter>;
using CurlUrl = std::unique_ptr<CURLU, curl_detail::UrlDeleter>;
using CurlHeaderList = std::unique_ptr<curl_slist, curl_detail::ListDeleter>;
using CurlText = std::unique_ptr<char, curl_detail::TextDeleter>;  // a string libcurl allocated

}  // namespace trov
