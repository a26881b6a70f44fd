// The one HTTP facility of the plug-in: a blocking GET into a string, used at the
// end of Global Setup to read the statistics endpoint's remote switches.
//
// Every request is bounded: a connect and a total time limit, a cap on the body,
// only http and https, no redirects, libcurl's certificate checks left on. A
// request that fails writes "curl_easy_perform() failed: " and libcurl's text to
// standard error and yields what arrived before the failure (usually nothing).
//
// Runs on the thread of Global Setup, while no render runs; the endpoint
// settings below are written there too and read without a lock.
#pragma once

#include <cstddef>
#include <string>

namespace ombrix {

// The largest body kept from one request; a longer answer ends the transfer.
inline constexpr size_t maxHttpBodyBytes = 64 * 1024;

// Where the remote switches are read and how long one request may take.
struct RemoteSwitchEndpoint {
  // Base URL the paths "/info", "/runner" and "/msg" are appended to; empty: no
  // request is made at all.
  std::string baseUrl;
  long connectTimeoutMs = 3000;
  long totalTimeoutMs = 5000;
};

// The endpoint in force: the build setting, unless a test replaced it.
const RemoteSwitchEndpoint& remoteSwitchEndpoint();

// Test seam, not a user setting: modules under test point Global Setup at a
// loopback server with short limits. The shipped effect never calls it.
void overrideRemoteSwitchEndpoint(RemoteSwitchEndpoint endpoint);

// Blocking GET without headers or body, bounded by the endpoint's limits.
std::string httpGet(const std::string& url);

// libcurl write callback: appends size * count bytes to `body` and returns
// size * count; returns 0 (ending the transfer) once the body would pass
// maxHttpBodyBytes.
size_t appendToString(const void* data, size_t size, size_t count, std::string* body);

}  // namespace ombrix
