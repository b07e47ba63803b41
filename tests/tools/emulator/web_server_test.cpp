// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated devices' web pages over HTTP on the test network: the page in flash (or the one built
// into the program), the card reading, and the listener following the device's configuration.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/netns_guard.h"
#include "tests/tools/emulator/emulator_fixture.h"
#include "tests/tools/emulator/flash_page.h"

namespace {

using namespace std::chrono_literals;
using emulator_testing::Bytes;
using emulator_testing::DeviceAddress;
using testsupport::EmulatorLogEntry;

struct HttpReply {
  unsigned status = 0;  // 0 when no answer came
  std::string content_type;
  std::string body;
  std::string error;  // why no answer came
};

// One request on a fresh session, without any proxy from the environment.
HttpReply Fetch(const std::string& url, const char* method = "GET") {
  HttpReply reply;
  SoupSession* session = soup_session_new();
  soup_session_set_proxy_resolver(session, nullptr);
  soup_session_set_timeout(session, 30);  // deadlock guard only
  SoupMessage* message = soup_message_new(method, url.c_str());
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
  if (body != nullptr) {
    reply.status = soup_message_get_status(message);
    const char* type = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Type");
    reply.content_type = type != nullptr ? type : "";
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    reply.body.assign(data != nullptr ? data : "", size);
    g_bytes_unref(body);
  } else {
    reply.error = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
  }
  g_object_unref(message);
  g_object_unref(session);
  return reply;
}

struct RawExchange {
  std::string received;
  bool closed = false;  // the server closed its side after answering
};

// Sends bytes as they are on a fresh connection to 10.77.0.2:80, then reads until the server
// closes or nothing more comes for 30 s (a guard against a test that hangs, not a measure).
RawExchange SendRaw(const std::string& bytes) {
  RawExchange exchange;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(80);
  inet_pton(AF_INET, "10.77.0.2", &device.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) == 0) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may close before it has taken everything
      sent += static_cast<size_t>(n);
    }
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) exchange.received.append(chunk, static_cast<size_t>(n));
    exchange.closed = n == 0;
  }
  close(fd);
  return exchange;
}

std::string SourceFile(const std::string& relative) {
  const char* source = std::getenv("TORVEXA_SOURCE_DIR");
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A configuration block with the given device address and service port, the rest zero.
Bytes Config(const std::vector<uint8_t>& ip, uint16_t port) {
  Bytes block(NET_PAYLOAD_SIZE, 0);
  std::copy(ip.begin(), ip.end(), block.begin() + 22);
  StoreLe16(block.data() + 34, port);
  return block;
}

class WebTest : public emulator_testing::EmulatorTest {
 protected:
  // Waits for the log line of the web request that has just been answered.
  EmulatorLogEntry WebLog(const std::string& outcome) {
    EmulatorLogEntry entry;
    EXPECT_TRUE(bed_.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.outcome == outcome; }, 5s, &entry))
        << outcome;
    return entry;
  }

  void WriteConfig(size_t device, const Bytes& config) {
    const DeviceAddress address(device);
    NetPacket reply;
    ASSERT_TRUE(Exchange(CMD_WRITE_CONFIG, 0, config, &reply, 5s, address.mac, address.token));
    ASSERT_EQ(PacketCmd(reply), REPLY_FLAG | CMD_WRITE_CONFIG);
  }
};

TEST_F(WebTest, PageIsTheBuiltInOneUntilAPageIsWrittenToFlash) {
  Start({}, "");
  const std::string built_in = SourceFile("res/index.html");
  ASSERT_FALSE(built_in.empty());
  HttpReply before = Fetch("http://10.77.0.2/");
  ASSERT_EQ(before.status, 200u) << before.error;
  EXPECT_EQ(before.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(before.body, built_in);
  EmulatorLogEntry entry = WebLog("page-built-in");
  EXPECT_EQ(entry.device, 0);
  EXPECT_EQ(entry.from.rfind("10.77.0.1:", 0), 0u) << entry.line;

  // Three blocks of page, then a shorter page over it: what is served ends at the terminator,
  // not at the older page's bytes still in the blocks after it.
  std::string longer = "<html><body>";
  while (longer.size() < 700) longer += "<p>写入闪存的页面</p>";
  longer += "</body></html>";
  const std::string shorter = "<html><body>短页</body></html>";
  const emulator_testing::DeviceAddress device(0);
  for (const std::string& page : {longer, shorter}) {
    SCOPED_TRACE(page.size());
    std::string error;
    ASSERT_GT(emulator_testing::WritePage(tool_, device.mac, device.token, page, &error), 0) << error;
    HttpReply after = Fetch("http://10.77.0.2/");
    ASSERT_EQ(after.status, 200u) << after.error;
    EXPECT_EQ(after.body, page);
  }
  EXPECT_EQ(WebLog("page-from-flash").device, 0);
}

TEST_F(WebTest, ReadCardAnswersWithAReadingOrTheConfiguredError) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--read-card-error", "未检测到身份证 \"请放卡\""}, "未检测到身份证 \"请放卡\""},
      {{"--set", "0:read-card-error=读卡超时"}, "读卡超时"},
  };
  ASSERT_TRUE(bed_.network().Up()) << bed_.network().error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.value_or("reading"));
    ASSERT_TRUE(bed_.emulator().Start(c.args)) << bed_.emulator().error();
    HttpReply reply = Fetch("http://10.77.0.2/readCard");
    ASSERT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");

    JsonParser* parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, reply.body.data(), static_cast<gssize>(reply.body.size()), nullptr))
        << reply.body;
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    ASSERT_NE(root, nullptr) << reply.body;
    // The page shows an error exactly when errorMsg is present.
    EXPECT_EQ(json_object_has_member(root, "errorMsg"), c.error.has_value()) << reply.body;
    EXPECT_EQ(json_object_has_member(root, "resultContent"), !c.error.has_value()) << reply.body;
    if (c.error) {
      EXPECT_EQ(json_object_get_string_member(root, "errorMsg"), *c.error);
    } else {
      JsonObject* card = json_object_get_object_member(root, "resultContent");
      for (const char* field : {"name", "gender", "nation", "birthDate", "address", "idNumber"}) {
        EXPECT_GT(std::string(json_object_get_string_member_with_default(card, field, "")).size(), 0u) << field;
      }
      gsize size = 0;
      guchar* photo = g_base64_decode(json_object_get_string_member_with_default(card, "photo", ""), &size);
      ASSERT_GT(size, 4u);
      EXPECT_EQ(Bytes(photo, photo + 3), (Bytes{0xFF, 0xD8, 0xFF})) << "a JPEG starts with SOI";
      EXPECT_EQ(Bytes(photo + size - 2, photo + size), (Bytes{0xFF, 0xD9})) << "and ends with EOI";
      g_free(photo);
    }
    g_object_unref(parser);
    WebLog(c.error ? "card-error" : "card-read");
    EXPECT_EQ(bed_.emulator().Stop(), 0);
  }
}

TEST_F(WebTest, OtherPathsAndMethodsAreRefused) {
  Start({}, "");
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  };
  for (const Case& c : {Case{"POST", "/", 405}, Case{"PUT", "/readCard", 405}, Case{"GET", "/index.html", 404},
                        Case{"GET", "/readCard/1", 404}, Case{"HEAD", "/", 200}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply reply = Fetch(std::string("http://10.77.0.2") + c.path, c.method);
    EXPECT_EQ(reply.status, c.status) << reply.error;
  }
}

// A request the device does not serve is answered as soon as its head is in, and its connection
// closed: nothing of a body is waited for or kept, however large the client says it is.
TEST_F(WebTest, RequestsItDoesNotServeAreRefusedOnceTheirHeadIsIn) {
  Start({}, "");
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* outcome;
  };
  const Case cases[] = {
      {"a 400 MB upload, body not sent", "POST / HTTP/1.1\r\nHost: 10.77.0.2\r\nContent-Length: 400000000\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n", "bad-method"},
      {"GET with a body not sent", "GET / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n",
       "HTTP/1.1 413 Content Too Large\r\n", "has-body"},
      {"a request line that never ends", "GET /" + std::string(100000, 'a'), "HTTP/1.1 414 URI Too Long\r\n",
       "too-large"},
      {"a header that never ends", "GET / HTTP/1.1\r\nCookie: " + std::string(100000, 'c'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "too-large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawExchange exchange = SendRaw(c.request);
    EXPECT_EQ(exchange.received.substr(0, std::string(c.status_line).size()), c.status_line) << exchange.received;
    EXPECT_TRUE(exchange.closed);
    EmulatorLogEntry entry;
    ASSERT_TRUE(bed_.emulator().WaitForLog([&](const EmulatorLogEntry& e) { return e.outcome == c.outcome; }, 5s,
                                           &entry));
    EXPECT_EQ(entry.device, 0);
  }
  EXPECT_NE(SendRaw(cases[0].request).received.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  // Still serving, two requests on one connection.
  RawExchange pair = SendRaw("GET /readCard HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(pair.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << pair.received;
  const size_t second = pair.received.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << pair.received;
  EXPECT_NE(pair.received.find("\"resultContent\""), std::string::npos);
  EXPECT_EQ(pair.received.substr(pair.received.size() - 4), "\r\n\r\n") << "a HEAD answer has no body";
  EXPECT_TRUE(pair.closed);
}

// A connection to 10.77.0.2:80, blocking, with a guard against a test that hangs.
int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval guard{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(80);
  inet_pton(AF_INET, "10.77.0.2", &device.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what has come on fd without waiting; false once the server has closed it.
bool TakeWaiting(int fd, std::string* received) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      received->append(chunk, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Every connection a device keeps taken by a client that trickles the bytes of a head that never
// ends: each byte moves the idle limit, none the head's deadline (short here), so each such client
// is told 408 and dropped, and a client waiting behind them is served.
TEST_F(WebTest, TrickledHeadsDoNotHoldThePageFromEveryone) {
  Start({"--http-head-ms", "1000"}, "");
  constexpr int SLOW = 32;  // as many connections as a device keeps
  std::vector<int> slow;
  for (int i = 0; i < SLOW; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    // A first request answered proves the device holds the connection; the second never ends.
    const std::string first = "GET /readCard HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    char byte;
    ASSERT_EQ(recv(fd, &byte, 1, 0), 1) << "answered";
    const std::string start = "GET / HTTP/1.1\r\nX-Slow: ";
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  // Served only once a slot is free: it waits in the kernel's queue meanwhile.
  const int waiting = Connect();
  ASSERT_GE(waiting, 0);
  const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // A byte on every slow connection each 50 ms, until the waiting client has its whole answer and
  // every slow one was closed, or a guard of 20 s (the idle limit would be moved for ever).
  std::vector<std::string> told(SLOW);
  std::vector<bool> open(SLOW, true);
  std::string answer;
  bool answered = false;
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < guard) {
    for (int i = 0; i < SLOW; ++i) {
      if (!open[i]) continue;
      send(slow[i], "a", 1, MSG_NOSIGNAL);
      open[i] = TakeWaiting(slow[i], &told[i]);
    }
    answered = answered || !TakeWaiting(waiting, &answer);
    if (answered && std::count(open.begin(), open.end(), true) == 0) break;
    poll(nullptr, 0, 50);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  for (int i = 0; i < SLOW; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(open[i]);
    EXPECT_NE(told[i].find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << told[i];
    close(slow[i]);
  }
  close(waiting);
  const std::vector<EmulatorLogEntry> log = bed_.emulator().Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const EmulatorLogEntry& e) { return e.outcome == "too-slow"; }),
            SLOW);
}

// Device 1's default address, 10.77.0.3, does not exist on the devices' side.
TEST_F(WebTest, DevicesServeWhereTheirConfiguredAddressExists) {
  Start({"--devices", "2"}, "");
  EXPECT_EQ(State(0).status["http"], "10.77.0.2:80");
  EXPECT_EQ(State(1).status["http"], "-");
  EXPECT_EQ(SearchReplies(2).size(), 2u) << "both devices still answer";

  // A new service port moves the page at once: the listener follows before the reply leaves.
  WriteConfig(0, Config({10, 77, 0, 2}, 8080));
  EXPECT_EQ(Fetch("http://10.77.0.2/").status, 0u);
  HttpReply moved = Fetch("http://10.77.0.2:8080/");
  EXPECT_EQ(moved.status, 200u) << moved.error;
  EXPECT_EQ(State(0).status["http"], "10.77.0.2:8080");

  // Device 1 given an address that exists serves from then on.
  WriteConfig(1, Config({10, 77, 0, 2}, 8081));
  HttpReply second = Fetch("http://10.77.0.2:8081/readCard");
  EXPECT_EQ(second.status, 200u) << second.error;
  EXPECT_EQ(WebLog("card-read").device, 1);

  // Device 0 moved to an address that is nowhere stops serving, and the emulator goes on.
  WriteConfig(0, Config({10, 77, 0, 9}, 8080));
  EXPECT_EQ(Fetch("http://10.77.0.2:8080/").status, 0u);
  EXPECT_EQ(State(0).status["http"], "-");
  EXPECT_EQ(SearchReplies(2).size(), 2u);
}

}  // namespace
