// SPDX-License-Identifier: GPL-3.0-or-later
// The metrics server with the real HTTP library on the loopback of the test's own namespace: what it
// answers, what it refuses, its limits, and the text handed over from another thread while it serves.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/metrics_server.h"
#include "fleet/metrics_text.h"
#include "tests/cli/http_exchange.h"
#include "tests/support/netns_guard.h"

namespace {

using clitest::HttpExchange;
using clitest::HttpGet;

// The text a scrape gets, set by the test (from any of its threads) under a lock of its own.
class Published {
 public:
  void Publish(std::string text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }
  // Returns a copy made under the lock, so a later Publish cannot change the text while a reply is
  // being made from it.
  std::string Text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Runs a real server whose text callback reads `published`, so a test sets the text with Publish
// and sees it through a request. Each test calls Start itself, since some need limits of their
// own.
class MetricsServerTest : public ::testing::Test {
 protected:
  void Start(const MetricsServerLimits& limits = {}) {
    ListenAddress listen;
    listen.address = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, so tests do not collide; server.port() tells
    // which one it became.
    listen.port = 0;
    std::string error;
    ASSERT_TRUE(server.Start(listen, limits, [this] { return published.Text(); }, &error)) << error;
    ASSERT_GT(server.port(), 0);
  }
  Published published;
  // Members are destroyed in reverse order, so the server goes first and its callback, which
  // captures this, does not outlive the text.
  MetricsServer server;  // after what it reads
};

TEST_F(MetricsServerTest, GetAndHeadOfMetricsGiveThePublishedTextAndItsType) {
  Start();
  published.Publish("torvexa_devices 1\n");
  const clitest::HttpReply got = HttpGet(server.port(), "/metrics");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "torvexa_devices 1\n");
  EXPECT_EQ(got.headers.at("content-type"), METRICS_CONTENT_TYPE);
  const clitest::HttpReply head =
      HttpExchange(server.port(), "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length GET would send: "torvexa_devices 1" is 17 characters, and the newline
  // makes 18.
  EXPECT_EQ(head.headers.at("content-length"), "18");
  // A new text is what the next scrape gets.
  published.Publish("torvexa_devices 2\n");
  EXPECT_EQ(HttpGet(server.port(), "/metrics").body, "torvexa_devices 2\n");
}

TEST_F(MetricsServerTest, AnythingButGetOrHeadOfMetricsWithoutABodyIsRefused) {
  Start();
  published.Publish("torvexa_devices 1\n");
  // Requests are written out by hand to allow bodies and methods HttpGet cannot send. The rows
  // with a body carry no Connection: close, so HttpExchange returns early only if the server
  // closes by itself after refusing.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},  // a query names the same page
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"PUT /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      // A body announced but never sent: refused at once, not waited for.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    const clitest::HttpReply reply = HttpExchange(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status == 405) {
      // HTTP asks a 405 to name the allowed methods. Looking with count first turns a missing
      // header into a failed comparison, where at() alone would throw.
      EXPECT_EQ(reply.headers.count("allow") ? reply.headers.at("allow") : "", "GET, HEAD") << c.request;
    }
    if (c.status != 200) {
      // A refusal must not carry the published text along.
      EXPECT_EQ(reply.body.find("torvexa_devices"), std::string::npos) << c.request;
    }
  }
  // Still serving.
  EXPECT_EQ(HttpGet(server.port(), "/metrics").status, 200);
}

TEST_F(MetricsServerTest, AClientThatSendsNothingMoreIsClosedAfterItsTimeOutAndHoldsUpNobody) {
  MetricsServerLimits limits;
  // A short limit keeps the test quick; the 60 seconds granted below are only a bound for a busy
  // machine.
  limits.idle_seconds = 1;
  Start(limits);
  published.Publish("torvexa_devices 1\n");
  const int slow = clitest::HttpConnect(server.port());
  ASSERT_GE(slow, 0);
  // These 8 bytes stop in the middle of the request line, so the server has nothing to answer yet
  // and has to wait for more.
  ASSERT_EQ(send(slow, "GET /met", 8, MSG_NOSIGNAL), 8);
  // Others are served while it dawdles.
  EXPECT_EQ(HttpGet(server.port(), "/metrics").status, 200);
  EXPECT_TRUE(clitest::WaitForClose(slow, std::chrono::seconds(60))) << "the slow client is never cut off";
  close(slow);
}

TEST_F(MetricsServerTest, OneClientCannotTakeEveryConnectionAndOthersWaitForAFreeOne) {
  MetricsServerLimits limits;
  limits.connections = 4;
  limits.per_client = 2;
  Start(limits);
  published.Publish("torvexa_devices 1\n");
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Two idle connections from one client: its third is closed at once, unanswered.
  std::vector<int> held{clitest::HttpConnect(server.port(), "127.0.0.2"), clitest::HttpConnect(server.port(), "127.0.0.2")};
  const int third = clitest::HttpConnect(server.port(), "127.0.0.2");
  ASSERT_GE(third, 0) << "the kernel accepts it; the server turns it away";
  ASSERT_EQ(send(third, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer(64, '\0');
  // A plain close reads as 0. If the server closes with the request still unread, the kernel may
  // reset the connection and recv gives -1, so both count as unanswered.
  EXPECT_LE(recv(third, answer.data(), answer.size(), 0), 0) << answer;
  close(third);
  // Another client is served meanwhile.
  EXPECT_EQ(HttpGet(server.port(), "/metrics").status, 200);
  // Every connection taken (two clients, two each): a fifth waits, and is served once one goes.
  held.push_back(clitest::HttpConnect(server.port(), "127.0.0.3"));
  held.push_back(clitest::HttpConnect(server.port(), "127.0.0.3"));
  for (int fd : held) ASSERT_GE(fd, 0);
  const int fifth = clitest::HttpConnect(server.port(), "127.0.0.4");
  ASSERT_GE(fifth, 0);
  // The request is sent before a place is free and waits in the socket's buffer until the server
  // takes the connection.
  ASSERT_EQ(send(fifth, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // This frees the place the fifth connection needs. It has to come before the read below, which
  // blocks until the server has answered and closed.
  close(held[0]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = recv(fifth, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  close(fifth);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
  // Starts at 1 because held[0] is closed already, and its number may belong to another descriptor
  // by now.
  for (std::size_t i = 1; i < held.size(); ++i) close(held[i]);
}

// Four clients, each holding its 8 connections with a header byte now and then, never finishing a
// head: each is closed once the head's deadline passes, however busy it keeps its connection, and a
// fifth client's scrape is answered then. The idle time-out is far longer: only the deadline can do it.
TEST_F(MetricsServerTest, ClientsTricklingHeaderBytesOnEveryConnectionAreCutAtTheHeadDeadlineAndAScrapeGetsThrough) {
  MetricsServerLimits limits;
  limits.idle_seconds = 600;
  limits.head_ms = 500;
  Start(limits);
  published.Publish("torvexa_devices 1\n");
  std::vector<int> held;
  for (const char* client : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < limits.per_client; ++i) {
      held.push_back(clitest::HttpConnect(server.port(), client));
      ASSERT_GE(held.back(), 0);
      ASSERT_EQ(send(held.back(), "GET /metrics HTTP/1.1\r\nX: ", 26, MSG_NOSIGNAL), 26);
    }
  }
  // A byte on every connection every 50 ms, until each is closed.
  std::atomic<bool> done{false};
  std::atomic<int> closed{0};
  std::thread trickle([&] {
    std::vector<bool> open(held.size(), true);
    while (!done.load()) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (open[i] && send(held[i], "x", 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          closed.fetch_add(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const clitest::HttpReply reply = clitest::HttpExchange(
      server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(60));
  for (int fd : held) EXPECT_TRUE(clitest::WaitForClose(fd, std::chrono::seconds(60)));
  done = true;
  trickle.join();
  EXPECT_EQ(reply.status, 200) << "the scrape got nothing while the trickling clients held every connection";
  EXPECT_EQ(reply.body, "torvexa_devices 1\n");
  for (int fd : held) close(fd);
}

TEST_F(MetricsServerTest, EveryScrapeGetsTheTextAsItIsWhileAnotherThreadChangesIt) {
  Start();
  // The leading number is enough to rebuild the whole text, so a reply mixing two versions, or cut
  // short, cannot match. The 4000 filler characters make each copy long enough for a clash to have
  // a chance.
  auto text = [](int n) { return "torvexa_search_replies_total " + std::to_string(n) + "\n" + std::string(4000, '#') + "\n"; };
  published.Publish(text(0));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    // Counting starts at 1, as text 0 was published before the thread began; even the first scrape
    // finds a text.
    for (int n = 1; !stop.load(); ++n) published.Publish(text(n));
  });
  std::set<std::string> seen;
  for (int scrape = 0; scrape < 100; ++scrape) {
    const clitest::HttpReply reply = HttpGet(server.port(), "/metrics");
    ASSERT_EQ(reply.status, 200);
    // Skips the metric name to reach the number; atoi stops at the newline after it.
    const int n = std::atoi(reply.body.c_str() + std::string("torvexa_search_replies_total ").size());
    ASSERT_EQ(reply.body, text(n));
    seen.insert(reply.body);
  }
  stop.store(true);
  // The thread uses `stop` and `text` by reference, so it must have ended before they go out of
  // scope.
  publisher.join();
  // A server that fetched its text just once would pass every comparison in the loop, so at least
  // two scrapes have to differ.
  EXPECT_GT(seen.size(), 1u) << "each scrape makes its text anew";
}

TEST(MetricsServer, AnAddressInUseIsSaidAsSuch) {
  MetricsServer first;
  MetricsServer second;
  ListenAddress listen;
  listen.address = "127.0.0.1";
  std::string error;
  const auto nothing = [] { return std::string(); };
  ASSERT_TRUE(first.Start(listen, {}, nothing, &error)) << error;
  // Taking the port the first server really got makes the clash certain, with no fixed number that
  // might be in use elsewhere.
  listen.port = first.port();
  EXPECT_FALSE(second.Start(listen, {}, nothing, &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << error;
}

TEST(ListenAddress, TheFormsAnAddressMayTake) {
  const struct {
    const char* text;
    const char* address;  // null: refused
    int port;
    bool ipv6;
  } cases[] = {
      {"9840", "127.0.0.1", 9840, false},
      {":9840", "127.0.0.1", 9840, false},
      {"0.0.0.0:9840", "0.0.0.0", 9840, false},
      {"10.1.2.3:1", "10.1.2.3", 1, false},
      {"[::1]:9840", "::1", 9840, true},
      {"[::]:65535", "::", 65535, true},
      {"::1:9840", nullptr, 0, false},
      {"localhost:9840", "127.0.0.1", 9840, false},  // a host name, looked up: its IPv4 address first
      {"nosuch.invalid:9840", nullptr, 0, false},
      {"[localhost]:9840", nullptr, 0, false},       // brackets hold an IPv6 address, never a name
      {"10.1.2.3:0", nullptr, 0, false},
      {"10.1.2.3:65536", nullptr, 0, false},
      {"10.1.2.3:", nullptr, 0, false},
      {"10.1.2.3:x", nullptr, 0, false},
      {"[::1]9840", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    ListenAddress listen;
    std::string error;
    const bool parsed = ParseListenAddress(c.text, &listen, &error);
    EXPECT_EQ(parsed, c.address != nullptr) << c.text << ": " << error;
    if (!parsed) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(listen.address, c.address) << c.text;
    EXPECT_EQ(listen.port, c.port) << c.text;
    EXPECT_EQ(listen.ipv6, c.ipv6) << c.text;
  }
  ListenAddress v6;
  ASSERT_TRUE(ParseListenAddress("[::1]:9840", &v6, nullptr));
  EXPECT_EQ(ListenAddressText(v6), "[::1]:9840");
}

// Reads in binary so that line ends are compared as written. A file that cannot be opened reads as
// empty text.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteFileAtomically, ReplacesTheFileWholeAndLeavesNothingElseBehind) {
  // mkdtemp writes the final name over the X characters, so this has to be an array, not a pointer
  // to a literal.
  char folder[] = "/tmp/torvexa-textfile-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/torvexa.prom";
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "first\n", &error)) << error;
  // A reader holding the old file keeps reading the old text: the new one is another file.
  std::ifstream held(path);
  ASSERT_TRUE(WriteFileAtomically(path, "second\n", &error)) << error;
  std::string old_line;
  std::getline(held, old_line);
  EXPECT_EQ(old_line, "first");
  EXPECT_EQ(Read(path), "second\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also holds the file type, hence the mask. The mode is checked because other accounts
  // must be able to read the file, while temporary files made by mkstemp, for one, start as 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{"torvexa.prom"});
  // A folder that is not there is said, and nothing is left.
  EXPECT_FALSE(WriteFileAtomically(std::string(folder) + "/missing/torvexa.prom", "x", &error));
  EXPECT_NE(error.find("missing/torvexa.prom"), std::string::npos) << error;
  // rmdir removes only an empty folder, so the file goes first.
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
