#include "ombrix-ai/host/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "build_settings.h"

namespace ombrix {
namespace {

RemoteSwitchEndpoint& endpointInForce() {
  static RemoteSwitchEndpoint endpoint{settings::statisticsBaseUrl};
  return endpoint;
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// libcurl calls back through a C function pointer with a char* first argument.
size_t writeCallback(char* data, size_t size, size_t count, void* body) {
  return appendToString(data, size, count, static_cast<std::string*>(body));
}

void reportFailure(CURLcode code) {
  std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
  std::fflush(stderr);
}

}  // namespace

const RemoteSwitchEndpoint& remoteSwitchEndpoint() { return endpointInForce(); }

void overrideRemoteSwitchEndpoint(RemoteSwitchEndpoint endpoint) {
  endpointInForce() = std::move(endpoint);
}

size_t appendToString(const void* data, size_t size, size_t count, std::string* body) {
  const size_t bytes = size * count;
  if (bytes > maxHttpBodyBytes - std::min(body->size(), maxHttpBodyBytes)) return 0;
  body->append(static_cast<const char*>(data), bytes);
  return bytes;
}

long RequestBudget::remainingMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max<long>(0, static_cast<long>(left.count()));
}

std::string httpGet(const std::string& url, RequestBudget& budget) {
  std::string body;
  const long remainingMs = budget.remainingMs();
  if (remainingMs == 0) {
    reportFailure(CURLE_OPERATION_TIMEDOUT);
    return body;
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) return body;

  const RemoteSwitchEndpoint& endpoint = remoteSwitchEndpoint();
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // A server that accepts and never answers must not hold the host's start.
  const long connectLimitMs = std::min(endpoint.connectTimeoutMs, remainingMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs);
  // Time limits without signals: the host's other threads keep theirs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Stopped by the budget itself (not by a shorter connect limit): the rest
    // of it is gone, whatever a clock read a millisecond early would say.
    curl_off_t connectedAfterUs = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectedAfterUs);
    if (connectedAfterUs > 0 || connectLimitMs == remainingMs) budget.spend();
  }
  if (code != CURLE_OK) reportFailure(code);
  return body;
}

}  // namespace ombrix
