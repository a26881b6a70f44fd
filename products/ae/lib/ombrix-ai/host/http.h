// The one HTTP facility of the plug-in: a blocking GET into a string, used at the
// end of Global Setup to read the statistics endpoint's remote switches.
//
// Every request is bounded: a connect limit and a share of one time budget that
// the requests of one Global Setup spend together, a cap on the body,
// only http and https, no redirects, libcurl's certificate checks left on. A
// request that fails writes "curl_easy_perform() failed: " and libcurl's text to
// standard error and yields what arrived before the failure (usually nothing).
//
// Runs on the thread of Global Setup, while no render runs; the endpoint
// settings below are written there too and read without a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ombrix {

// The largest body kept from one request; a longer answer ends the transfer.
inline constexpr size_t maxHttpBodyBytes = 64 * 1024;

// Where the remote switches are read and how long the requests may take.
struct RemoteSwitchEndpoint {
  // Base URL the paths "/info", "/runner" and "/msg" are appended to; empty: no
  // request is made at all.
  std::string baseUrl;
  long connectTimeoutMs = 3000;
  // Shared by all requests of one Global Setup, so a silent server holds the
  // host's start for this long at most, not this long per request.
  long totalTimeoutMs = 5000;
};

// A time budget that several requests spend in turn: each may take what the
// ones before it left.
class RequestBudget {
 public:
  explicit RequestBudget(long totalMs)
      : deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs)) {}
  // Whole milliseconds left; 0 once the budget is spent.
  long remainingMs() const;
  // Marks the budget spent: a request that ran out of it took all that was
  // left, though curl, counting whole milliseconds, may stop a hair early.
  void spend() { deadline = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point deadline;
};

// The endpoint in force: the build setting, unless a test replaced it.
const RemoteSwitchEndpoint& remoteSwitchEndpoint();

// Test seam, not a user setting: modules under test point Global Setup at a
// loopback server with short limits. The shipped effect never calls it.
void overrideRemoteSwitchEndpoint(RemoteSwitchEndpoint endpoint);

// Blocking GET without headers or body, bounded by the endpoint's connect limit
// and by what is left of `budget`. With nothing left, no request is sent and it
// fails as a timed-out request would.
std::string httpGet(const std::string& url, RequestBudget& budget);

// libcurl write callback: appends size * count bytes to `body` and returns
// size * count; returns 0 (ending the transfer) once the body would pass
// maxHttpBodyBytes.
size_t appendToString(const void* data, size_t size, size_t count, std::string* body);

}  // namespace ombrix
