// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the head of an HTTP/1.x request from the bytes that have arrived so far, within fixed
// limits. An emulated device serves only GET and HEAD without a body, so anything else is refused
// as soon as its head is read, before a byte of a body is taken; a line or a head past its limit is
// refused as soon as the limit is passed, whether or not the rest ever comes.
#pragma once

#include <cstddef>
#include <string>

namespace emulator {

constexpr size_t HTTP_MAX_LINE = 4096;   // the request line or one header line, line break excluded
constexpr size_t HTTP_MAX_HEAD = 16384;  // the whole head, line breaks included
constexpr size_t HTTP_MAX_HEADERS = 64;

struct RequestHead {
  std::string method;
  std::string path;  // the target without its query or fragment
  bool keep_alive = true;
};

enum class HeadStatus { INCOMPLETE, COMPLETE, REFUSED };

struct HeadReading {
  HeadStatus status = HeadStatus::INCOMPLETE;
  RequestHead head;        // once the request line was read
  size_t consumed = 0;     // COMPLETE: the bytes of the head
  unsigned refusal = 0;    // REFUSED: the status code to answer with
  const char* outcome = "";  // REFUSED, for the log: bad-request, bad-method, has-body, too-large
                             // (and too-slow, which the server decides: a head not in by its deadline)
};

// bytes: what has arrived on the connection since the end of the last request.
HeadReading ReadRequestHead(const std::string& bytes);

// "OK", "Not Found", ... for the codes this server sends.
const char* ReasonPhrase(unsigned status);

}  // namespace emulator
