// Global Setup through EffectMain: the flags handed to the host, the CUDA probe,
// the logger levels afterwards, and the remote switches read from a loopback
// HTTP server that the test runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effect_fixture.h"
#include "ombrix-ai/host/http.h"

namespace {

using korvane_test::freshHost;
using korvane_test::LogCapture;
using korvane_test::ScopedEnv;

// 127.0.0.1 at `port` (0: any free port).
sockaddr_in loopbackAddress(int port) {
  // Zeroed first, so that the padding inside the structure holds no stray bytes.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Address and port are stored in network byte order: port 8080 (0x1F90) lies in memory as 1F 90.
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t hits = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++hits;
  return hits;
}

// A tiny HTTP/1.1 server on 127.0.0.1 at a free port: answers GET requests by
// path from a table (404 for other paths), or never answers at all.
class LoopbackServer {
 public:
  // When the constructor returns, the socket is listening and the port is known, so url() is valid
  // at once. Clients that connect before the first accept wait in the backlog.
  explicit LoopbackServer(std::map<std::string, std::string> bodies, bool answer = true)
      : bodies(std::move(bodies)), answer(answer) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
      throw std::runtime_error("cannot listen on the loopback interface");
    }
    // Port 0 was asked for, so the number the system picked has to be read back.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Started last, in the body: by then the members declared after the thread, such as the mutex
    // and the condition variable, are constructed and the listener is ready.
    worker = std::thread([this] { serve(); });
  }

  // The order matters. The flag and the shutdown make a blocked accept return with an error, which
  // ends serve(); the held connections are closed only after the join, because the worker adds to
  // that list without a lock.
  ~LoopbackServer() {
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    worker.join();
    for (int held : heldConnections) close(held);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Returns a copy made under the lock, since the worker may still be adding paths.
  std::vector<std::string> requestedPaths() {
    std::lock_guard<std::mutex> lock(mutex);
    return paths;
  }

  // How many connections were made before this call. It connects once more and
  // waits until the server has accepted that connection: accepts come in
  // arrival order, so every earlier one is counted by then.
  size_t connectionsSoFar() {
    const int marker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress(port);
    if (connect(marker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot reach the loopback server");
    }
    // The local port of this end is what the server sees as the peer's port, so it identifies the
    // marker among the accepted connections.
    socklen_t length = sizeof address;
    getsockname(marker, reinterpret_cast<sockaddr*>(&address), &length);
    const int markerPort = ntohs(address.sin_port);
    std::unique_lock<std::mutex> lock(mutex);
    size_t before = 0;
    // The marker's position in accept order is the number of connections before it: with peer
    // ports {40001, 40002} and the marker on 40002 the answer is 1. The predicate also covers a
    // marker accepted before the wait began.
    accepted.wait(lock, [&] {
      const auto found = std::find(peerPorts.begin(), peerPorts.end(), markerPort);
      before = static_cast<size_t>(found - peerPorts.begin());
      return found != peerPorts.end();
    });
    close(marker);
    return before;
  }

 private:
  // Handles one connection at a time on the worker thread, until accept fails because the
  // destructor shut the listener down.
  void serve() {
    while (!stopping) {
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const int connection = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (connection < 0) return;
      {
        // The lock covers only the list. It is released before the wake-up, so that
        // connectionsSoFar() can take it straight away.
        std::lock_guard<std::mutex> lock(mutex);
        peerPorts.push_back(ntohs(peer.sin_port));
      }
      accepted.notify_all();
      // The connection is kept open without a reply, so the client runs into its own time limit.
      // Closing it would end the request early with another error.
      if (!answer) {
        heldConnections.push_back(connection);
        continue;
      }
      std::string request;
      char buffer[1024];
      // A request may arrive in pieces, so this reads on until the blank line that ends the
      // headers. A GET has no body to wait for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // Takes the text between the first two spaces: in "GET /info HTTP/1.1" the path starts at 4
      // and the next space is at 9, which gives "/info". If the peer closes without sending
      // anything, npos + 1 wraps to 0 and an empty path is recorded.
      const size_t pathStart = request.find(' ') + 1;
      const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      {
        // Recorded before the reply goes out, so a client that has its answer finds its path
        // already in requestedPaths().
        std::lock_guard<std::mutex> lock(mutex);
        paths.push_back(path);
      }
      const auto found = bodies.find(path);
      const std::string body = found == bodies.end() ? "" : found->second;
      const std::string status = found == bodies.end() ? "404 Not Found" : "200 OK";
      // The length comes from the string's size, so a body with a zero byte is sent whole:
      // "before\0after" counts 12. "Connection: close" makes each request open a connection of its
      // own.
      const std::string response = "HTTP/1.1 " + status + "\r\nContent-Length: " +
                                   std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the test process.
      send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }

  // Set before the thread starts and not changed afterwards, so the worker reads it without the
  // lock.
  std::map<std::string, std::string> bodies;
  bool answer;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread worker;
  std::vector<int> heldConnections;
  // Guards paths and peerPorts, the lists that both the worker and the test thread use.
  std::mutex mutex;
  std::condition_variable accepted;
  std::vector<std::string> paths;
  std::vector<int> peerPorts;
};

// A port nothing listens on: bound once, then closed again.
int closedPort() {
  // The socket is bound but never listens, so a connection to its port is refused at once instead
  // of waiting for a time limit.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopbackAddress(0);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// Reads the switch from the text of the About command, so it tells the module's state at the time
// of the call.
bool watermarkOn(hostsim::Host& host) {
  return host.about().message.find("watermark=1") != std::string::npos;
}

// One row: the bodies served for /info, /runner and /msg, whether /msg should be requested at all,
// and the message and watermark state expected afterwards.
struct SwitchCase {
  const char* name;
  std::string info;
  std::string runner;
  std::string msg;
  bool msgRequested;
  std::string shown;
  bool watermark;
};

TEST(GlobalSetup, RemoteSwitchBodiesSetTheMessageAndTheWatermarkExactly) {
  using namespace std::string_literals;
  // The s suffix in the zero-byte row builds the string with its full length; from a plain literal
  // it would stop at "before" and the row would test nothing.
  const std::vector<SwitchCase> cases = {
      {"info enable shows the message", "enable", "", "Hello from the server", true,
       "Hello from the server", false},
      {"info Enable is off", "Enable", "", "unseen", false, "", false},
      {"info enable with a line feed is off", "enable\n", "", "unseen", false, "", false},
      {"info enabled is off", "enabled", "", "unseen", false, "", false},
      {"message up to its zero byte", "enable", "", "before\0after"s, true, "before", false},
      {"runner enable draws the watermark", "", "enable", "", false, "", true},
      {"runner Enable is off", "", "Enable", "", false, "", false},
      {"runner enable with a line end is off", "", "enable\r\n", "", false, "", false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server comes first because the address needs its port, and the variable must be set
    // before Global Setup runs.
    LoopbackServer server({{"/info", c.info}, {"/runner", c.runner}, {"/msg", c.msg}});
    ScopedEnv url("KORVANE_TEST_STATS_URL", server.url());
    auto host = freshHost();
    // Made after the host, whose module registers the console logger. With false the levels stay
    // as the module sets them, so the capture sees only what would really be written.
    LogCapture log(false);
    const hostsim::CommandOutcome outcome = host->globalSetup();
    EXPECT_EQ(outcome.code, PF_Err_NONE);
    EXPECT_EQ(outcome.message, c.shown);
    // Read after the loggers went to warn: the switches' debug lines stay unwritten.
    EXPECT_TRUE(log.has(spdlog::level::trace, "finished Global Setup"));
    EXPECT_FALSE(log.hasPrefix("stats "));
    EXPECT_FALSE(log.hasPrefix("d switch "));
    if (!c.shown.empty()) {
      EXPECT_NE(outcome.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
    }
    // The order is part of the check: /info, /runner, and /msg last, only when /info said exactly
    // "enable". Rows with the body "unseen" show that it is not fetched otherwise.
    std::vector<std::string> expected = {"/info", "/runner"};
    if (c.msgRequested) expected.push_back("/msg");
    EXPECT_EQ(server.requestedPaths(), expected);
    EXPECT_EQ(watermarkOn(*host), c.watermark);
    EXPECT_LEDGER_CLEAN(*host, 0);
  }
}

// Two lines and not three: with /info failed, its switch is off and /msg is not requested. Global
// Setup itself still succeeds.
TEST(GlobalSetup, NoServerWritesTwoFailureLinesAndLeavesBothSwitchesOff) {
  ScopedEnv url("KORVANE_TEST_STATS_URL", "http://127.0.0.1:" + std::to_string(closedPort()));
  auto host = freshHost();
  testing::internal::CaptureStderr();
  const hostsim::CommandOutcome outcome = host->globalSetup();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.code, PF_Err_NONE);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(countOf(errors, "curl_easy_perform() failed: "), 2u) << errors;
  EXPECT_NE(errors.find("Couldn't connect to server"), std::string::npos) << errors;
  EXPECT_FALSE(watermarkOn(*host));
}

// The limit is 300 ms; the five seconds allowed leave room for a slow machine and still catch a
// wait without a limit.
TEST(GlobalSetup, AServerThatNeverAnswersHoldsGlobalSetupOnlyForTheTimeLimit) {
  LoopbackServer server({}, false);
  ScopedEnv url("KORVANE_TEST_STATS_URL", server.url());
  ScopedEnv limit("KORVANE_TEST_STATS_TIMEOUT_MS", "300");
  auto host = freshHost();
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const hostsim::CommandOutcome outcome = host->globalSetup();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.code, PF_Err_NONE);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_NE(errors.find("Timeout was reached"), std::string::npos) << errors;
  EXPECT_FALSE(watermarkOn(*host));
}

// The three requests spend one budget: against a server that accepts and never
// answers, "/info" waits out all of it and "/runner" is never sent.
TEST(GlobalSetup, TheRemoteSwitchRequestsShareOneTimeBudget) {
  LoopbackServer server({}, false);
  ScopedEnv url("KORVANE_TEST_STATS_URL", server.url());
  ScopedEnv limit("KORVANE_TEST_STATS_TIMEOUT_MS", "300");
  auto host = freshHost();
  testing::internal::CaptureStderr();
  const hostsim::CommandOutcome outcome = host->globalSetup();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.code, PF_Err_NONE);
  // Asked only after Global Setup has returned, so the requests it made are already in the queue
  // ahead of the marker connection.
  EXPECT_EQ(server.connectionsSoFar(), 1u);
  // Both switches still report their failure the way a timed-out request does.
  EXPECT_EQ(countOf(errors, "curl_easy_perform() failed: Timeout was reached"), 2u) << errors;
  EXPECT_FALSE(watermarkOn(*host));
}

// The file scheme is refused by the transfer itself, so no local file is read and no message
// reaches the host.
TEST(GlobalSetup, OnlyHttpAndHttpsAreSpoken) {
  ScopedEnv url("KORVANE_TEST_STATS_URL", "file:///etc");
  auto host = freshHost();
  testing::internal::CaptureStderr();
  const hostsim::CommandOutcome outcome = host->globalSetup();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.message, "");
  EXPECT_NE(errors.find("curl_easy_perform() failed: Unsupported protocol"), std::string::npos)
      << errors;
}

// Sets no address, and so relies on KORVANE_TEST_STATS_URL being unset here; ScopedEnv restores
// the earlier state after the tests that set it.
TEST(GlobalSetup, WithoutAnEndpointNoRequestIsMade) {
  auto host = freshHost();
  testing::internal::CaptureStderr();
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("curl_easy_perform"), std::string::npos);
}

// Calls the write callback directly, the way libcurl does, with 1000 bytes at a time. libcurl ends
// a transfer when the callback returns a count other than the one it was given, and the loop stops
// on the same sign.
TEST(GlobalSetup, BodyBeyondTheCapEndsTheTransfer) {
  std::string body;
  const std::string chunk(1000, 'a');
  size_t accepted = 0;
  while (ombrix::appendToString(chunk.data(), 1, chunk.size(), &body) == chunk.size()) {
    accepted += chunk.size();
  }
  // The refused chunk must leave nothing behind, not even a part of itself.
  EXPECT_EQ(body.size(), accepted);
  EXPECT_LE(body.size(), ombrix::maxHttpBodyBytes);
  // Together with the check above, this puts the size within one chunk of the cap, so the refusal
  // does not come too early.
  EXPECT_GT(body.size(), ombrix::maxHttpBodyBytes - chunk.size());
}

TEST(GlobalSetup, HandsTheVersionAndTheBaseFlagsToBothHosts) {
  constexpr PF_OutFlags2 flags2 = 0x8801408;
  for (hostsim::Mode mode : {hostsim::Mode::afterEffects, hostsim::Mode::premierePro}) {
    auto host = freshHost(mode);
    EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
    const PF_OutData out = host->globalSetupOut();
    EXPECT_EQ(out.my_version, 0xd0000u);
    EXPECT_EQ(out.out_flags, PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING |
                                 PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI);
    // Only After Effects gets this extra bit. It is not among the bits of flags2, so the expected
    // value there is 0xA801408, against 0x8801408 in Premiere Pro.
    const PF_OutFlags2 gpu = mode == hostsim::Mode::afterEffects ? 0x2000000 : 0;
    EXPECT_EQ(out.out_flags2, flags2 | gpu);
  }
}

// Holds only on a machine where moving to CUDA fails. The failure is logged as a warning, and
// Global Setup goes on to its end and returns no error.
TEST(GlobalSetup, TheCudaProbeFailsCleanlyOnThisMachine) {
  auto host = freshHost();
  LogCapture log(false);
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  EXPECT_TRUE(log.has(spdlog::level::warn, "moving to cuda failed"));
  EXPECT_FALSE(log.has("we have cuda support"));
  EXPECT_TRUE(log.has(spdlog::level::trace, "finished Global Setup"));
  EXPECT_EQ(host->about().message.find("cuda=1"), std::string::npos);
}

TEST(GlobalSetup, AfterwardsOnlyWarningsAndWorseAreWritten) {
  auto host = freshHost();
  host->globalSetup();
  // Created after Global Setup and without touching the levels, so the module's own warn threshold
  // decides what arrives here.
  LogCapture log(false);
  host->about();
  host->paramsSetup();
  host->sequenceSetup();
  host->updateParamsUI();
  EXPECT_EQ(host->renderFrame(hostsim::Image::blank(80, 80, PF_PixelFormat_ARGB32), {}).code,
            PF_Err_NONE);
  host->sequenceSetdown();
  const std::vector<korvane_test::LogLine> lines = log.lines();
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(lines.empty());  // the sequence data's warnings
  for (const korvane_test::LogLine& line : lines) {
    EXPECT_GE(line.level, spdlog::level::warn) << line.text;
  }
  EXPECT_EQ(spdlog::get("console")->level(), spdlog::level::warn);
  // get() returns null for an unknown logger, so the test must stop here before the next line uses
  // the pointer.
  ASSERT_NE(spdlog::get("file_logger"), nullptr);
  EXPECT_EQ(spdlog::get("file_logger")->level(), spdlog::level::warn);
}

// A Global Setup that fails still leaves the loggers at warn: whatever the host
// sends next writes no trace, debug or info line.
TEST(GlobalSetup, AFailedOneStillLowersTheLoggers) {
  // The failure is chosen by name through an environment variable. Only the out-of-memory row
  // keeps an error code of its own; the other three come back as PF_Err_BAD_CALLBACK_PARAM.
  const struct {
    const char* failure;
    PF_Err code;
  } cases[] = {{"global:exception", PF_Err_BAD_CALLBACK_PARAM},
               {"global:message", PF_Err_BAD_CALLBACK_PARAM},
               {"global:oom", PF_Err_OUT_OF_MEMORY},
               {"global:host516", PF_Err_BAD_CALLBACK_PARAM}};
  for (const auto& c : cases) {
    auto host = freshHost();
    {
      // The variable lives only for this block, so that the commands sent afterwards run without
      // the forced failure.
      ScopedEnv fail("KORVANE_TEST_FAIL", c.failure);
      EXPECT_EQ(host->globalSetup().code, c.code) << c.failure;
    }
    LogCapture log(false);
    host->about();
    host->paramsSetup();
    for (const korvane_test::LogLine& line : log.lines()) {
      EXPECT_GE(line.level, spdlog::level::warn) << c.failure << ": " << line.text;
    }
    EXPECT_EQ(spdlog::get("console")->level(), spdlog::level::warn) << c.failure;
    ASSERT_NE(spdlog::get("file_logger"), nullptr);
    EXPECT_EQ(spdlog::get("file_logger")->level(), spdlog::level::warn) << c.failure;
  }
}

// A render leaves its frame buffers kept for the next frame, and the cached
// results hold more; Global Setdown lets both go.
TEST(GlobalSetup, GlobalSetdownLetsTheKeptFrameBuffersGo) {
  ScopedEnv graph("KORVANE_TEST_GRAPH", "1");
  ScopedEnv figures("KORVANE_TEST_FRAME_BUFFERS", "1");
  auto host = freshHost();
  host->globalSetup();
  ASSERT_EQ(host->paramsSetup().code, PF_Err_NONE);
  ASSERT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  // Four floats per pixel, 3,145,728 in all, matching the 1024 by 768 image built from them.
  const std::vector<float> grey(1024 * 768 * 4, 0.5f);
  ASSERT_EQ(host->renderFrame(hostsim::Image::fromRgba(1024, 768, grey, PF_PixelFormat_ARGB128), {})
                .code,
            PF_Err_NONE);
  // Proves that the render left something behind; otherwise "kept=0" at the end would hold even if
  // Global Setdown freed nothing.
  ASSERT_NE(host->about().message, "kept=0");
  ASSERT_EQ(host->sequenceSetdown().code, PF_Err_NONE);
  EXPECT_EQ(host->globalSetdown().code, PF_Err_NONE);
  EXPECT_EQ(host->about().message, "kept=0");
}

TEST(GlobalSetup, GlobalSetdownEmptiesTheServersAndReturnsZero) {
  auto host = freshHost();
  host->globalSetup();
  // Global Setup has left the logger at warn, so this capture lowers it to trace; otherwise a line
  // below warn would not be seen.
  LogCapture log;
  EXPECT_EQ(host->globalSetdown().code, PF_Err_NONE);
  EXPECT_TRUE(log.has("finished Global Setdown"));
  // A second Global Setup in the same process makes new servers and goes on.
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  EXPECT_LEDGER_CLEAN(*host, 0);
}

}  // namespace
