// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a request head as its bytes arrive: what is served, what is refused and when.
#include <gtest/gtest.h>
#include <string>

#include "tools/emulator/http_request.h"

namespace {

using emulator::HeadStatus;
using emulator::ReadRequestHead;

// Feeds ReadRequestHead byte strings as a connection might hold them and checks the status that
// comes back. Complete heads must also yield the parsed fields and the exact number of bytes used,
// cut-off heads must ask for more, and refused ones must carry an HTTP status and an outcome word.
// The function gets the whole buffer on each call, so the cases need no order among themselves.
std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(HttpRequestHead, ServesGetAndHeadWithoutABody) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* method;
    const char* path;
    bool keep_alive;
  };
  // HTTP/1.1 stays open and HTTP/1.0 closes unless a Connection header says otherwise. When one
  // header lists both keep-alive and Close, closing wins, whatever the letter case.
  const Case cases[] = {
      {"GET", "GET / HTTP/1.1\r\nHost: 10.77.0.2\r\n\r\n", "GET", "/", true},
      {"HEAD", "HEAD /readCard HTTP/1.1\r\n\r\n", "HEAD", "/readCard", true},
      {"query dropped", "GET /readCard?t=1#x HTTP/1.1\r\n\r\n", "GET", "/readCard", true},
      {"absolute target", "GET http://10.77.0.2/readCard HTTP/1.1\r\n\r\n", "GET", "/readCard", true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", "GET", "/", true},
      {"line break before the request", "\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", false},
      {"HTTP/1.0 kept open on request", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", true},
      {"close asked", "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", "GET", "/", false},
      {"an empty body", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "GET", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = "GET /next HTTP/1.1\r\n";
    // The start of a second request follows each head, so consumed has to stop at the blank line.
    // For the plain HTTP/1.0 case that is 18 of the 38 bytes given. A line break before the
    // request counts as consumed too.
    emulator::HeadReading reading = ReadRequestHead(c.bytes + next);
    ASSERT_EQ(reading.status, HeadStatus::COMPLETE);
    EXPECT_EQ(reading.head.method, c.method);
    EXPECT_EQ(reading.head.path, c.path);
    EXPECT_EQ(reading.head.keep_alive, c.keep_alive);
    EXPECT_EQ(reading.consumed, c.bytes.size()) << "the next request is left for later";
  }
}

TEST(HttpRequestHead, WaitsForTheRestOfAHeadWithinItsLimits) {
  // The POST is not refused yet although its method is already readable: that answer waits for the
  // blank line. The unfinished line of 4000 bytes is still below the line limit.
  for (const std::string& bytes : {std::string(""), std::string("GET / HT"), std::string("GET / HTTP/1.1\r\nHost:"),
                                   std::string("GET / HTTP/1.1\r\n") + std::string(4000, 'a'),
                                   std::string("POST / HTTP/1.1\r\nContent-Length: 400000000\r\n")}) {
    SCOPED_TRACE(bytes.substr(0, 40));
    EXPECT_EQ(ReadRequestHead(bytes).status, HeadStatus::INCOMPLETE);
  }
}

TEST(HttpRequestHead, RefusesWhatItDoesNotServeAsSoonAsItCanTell) {
  // A line is 412 bytes with its line break, far below the limit for one line. Behind the 16-byte
  // request line, 45 of them make 18556 bytes, so the head is too large without any long line in
  // it.
  const std::string header_line = "X-Filler: " + std::string(400, 'f') + "\r\n";  // 41 of them pass the head's size
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    const char* outcome;
  };
  const Case cases[] = {
      {"POST with a body still to come", "POST / HTTP/1.1\r\nContent-Length: 400000000\r\n\r\n", 405, "bad-method"},
      {"PUT", "PUT /readCard HTTP/1.1\r\n\r\n", 405, "bad-method"},
      {"a method in lower case", "get / HTTP/1.1\r\n\r\n", 405, "bad-method"},
      {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 413, "has-body"},
      {"GET with a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413, "has-body"},
      {"a length that is not a number", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "bad-request"},
      {"a request line that never ends", "GET /" + std::string(5000, 'a'), 414, "too-large"},
      {"a header line that never ends", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'b'), 431, "too-large"},
      {"a long line, ended", "GET / HTTP/1.1\r\nX: " + std::string(4094, 'b') + "\r\n\r\n", 431, "too-large"},
      {"a head past its size", "GET / HTTP/1.1\r\n" + Repeat(header_line, 45), 431, "too-large"},
      {"too many headers", "GET / HTTP/1.1\r\n" + Repeat("A: b\r\n", 65) + "\r\n", 431, "too-large"},
      {"another protocol version", "GET / HTTP/2.0\r\n\r\n", 505, "bad-request"},
      {"no version", "GET /\r\n\r\n", 400, "bad-request"},
      {"a relative target", "GET index.html HTTP/1.1\r\n\r\n", 400, "bad-request"},
      {"a control byte in the target", "GET /\x1b[2J HTTP/1.1\r\n\r\n", 400, "bad-request"},
      {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "bad-request"},
      {"a header without a name", "GET / HTTP/1.1\r\n: b\r\n\r\n", 400, "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::HeadReading reading = ReadRequestHead(c.bytes);
    ASSERT_EQ(reading.status, HeadStatus::REFUSED);
    EXPECT_EQ(reading.refusal, c.status);
    EXPECT_STREQ(reading.outcome, c.outcome);
  }
  // Exactly at the limit a line is still read.
  const std::string longest = "GET / HTTP/1.1\r\nX: " + std::string(4093, 'b') + "\r\n\r\n";
  // "X: " and 4093 letters make 4096 bytes before the line break, which is accepted. The refused
  // case above with 4094 letters is one byte longer.
  EXPECT_EQ(ReadRequestHead(longest).status, HeadStatus::COMPLETE);
}

}  // namespace
