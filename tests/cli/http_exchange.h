// SPDX-License-Identifier: GPL-3.0-or-later
// A client's side of HTTP for tests, over plain sockets to an address of the test's own namespace:
// what a request gets back, and connections held open on purpose (a slow client, many at once).
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace clitest {

struct HttpReply {
  int status = 0;                              // 0: no reply (closed, refused or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as it is (a whole request, head and body) to 127.0.0.1:port and reads the reply
// until the server closes or `patience` has passed (a guard only).
HttpReply HttpExchange(int port, const std::string& request,
                       std::chrono::milliseconds patience = std::chrono::seconds(30));
// GET path with Connection: close.
HttpReply HttpGet(int port, const std::string& path);

// A connection to 127.0.0.1:port from `source` (another address of 127.0.0.0/8 is another client);
// -1 when none could be made.
int HttpConnect(int port, const char* source = "127.0.0.1");
// Waits until the server closes the connection (or resets it). False when `patience` passed first.
bool WaitForClose(int fd, std::chrono::milliseconds patience);

}  // namespace clitest
