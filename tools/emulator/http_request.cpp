// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/http_request.h"

#include <algorithm>
#include <cctype>

namespace emulator {

namespace {

// Parses the head of an HTTP/1.x request out of text that may still be incomplete. ReadRequestHead
// keeps nothing between calls and scans from the first byte each time, so a caller with more data
// passes the earlier bytes again. The first non-empty line goes to ReadRequestLine, later ones are
// checked as headers, and an empty line ends the head. Method and body are judged only then, so a
// malformed or oversized head is refused as such first.
HeadReading Refuse(HeadReading reading, unsigned status, const char* outcome) {
  reading.status = HeadStatus::REFUSED;
  reading.refusal = status;
  reading.outcome = outcome;
  return reading;
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool IsVisible(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// One of the comma-separated tokens of a header value, in any case.
bool HasToken(const std::string& value, const std::string& token) {
  size_t start = 0;
  // Only the list item is lowered, so token must be lower case already. "Keep-Alive, close" splits
  // at 10; the last item runs to the end, which puts start past size() and ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    if (Lower(Trimmed(value.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

// "METHOD TARGET HTTP/1.x"; false for anything else.
bool ReadRequestLine(const std::string& line, RequestHead* head, unsigned* refusal) {
  *refusal = 400;
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces are allowed. A missing first space leaves second at npos too, so one test
  // covers both cases.
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return false;
  head->method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (!IsVisible(head->method) || !IsVisible(target)) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // "HTTP/2.0" gets 505, while a last word without the HTTP/ prefix keeps 400.
    if (version.rfind("HTTP/", 0) == 0) *refusal = 505;
    return false;
  }
  // An absolute target names this server; only its path counts.
  if (Lower(target.substr(0, 7)) == "http://") {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  // IsVisible has ruled out an empty target, so index 0 exists. A target of "*" ends here with
  // 400, whatever the method.
  if (target[0] != '/') return false;
  head->path = target.substr(0, target.find_first_of("?#"));
  head->keep_alive = version == "HTTP/1.1";
  return true;
}

}  // namespace

HeadReading ReadRequestHead(const std::string& bytes) {
  HeadReading reading;
  bool request_line_read = false;
  bool has_body = false;
  bool close = false;
  bool keep_open = false;
  size_t headers = 0;
  size_t at = 0;
  for (;;) {
    const size_t newline = bytes.find('\n', at);
    const size_t end = newline == std::string::npos ? bytes.size() : newline;
    size_t length = end - at;
    // The length test keeps an empty line from looking at the byte before its own start.
    if (newline != std::string::npos && length > 0 && bytes[end - 1] == '\r') --length;
    // Applies to an unfinished line as well, so a sender can't grow it without end by leaving out
    // the line break.
    if (length > HTTP_MAX_LINE) return Refuse(reading, request_line_read ? 431 : 414, "too-large");
    if (newline == std::string::npos) {
      if (bytes.size() > HTTP_MAX_HEAD) return Refuse(reading, 431, "too-large");
      return reading;
    }
    const std::string line = bytes.substr(at, length);
    at = newline + 1;
    if (at > HTTP_MAX_HEAD) return Refuse(reading, 431, "too-large");

    if (!request_line_read) {
      if (line.empty()) continue;  // a client may send a line break before its request
      unsigned refusal = 0;
      if (!ReadRequestLine(line, &reading.head, &refusal)) return Refuse(reading, refusal, "bad-request");
      request_line_read = true;
      continue;
    }
    if (line.empty()) break;  // the end of the head
    if (++headers > HTTP_MAX_HEADERS) return Refuse(reading, 431, "too-large");
    const size_t colon = line.find(':');
    // A space isn't visible, so "Name : x" is refused along with a continuation line that starts
    // with a blank.
    if (colon == std::string::npos || colon == 0 || !IsVisible(line.substr(0, colon))) {
      return Refuse(reading, 400, "bad-request");  // folded or nameless header lines too
    }
    const std::string name = Lower(line.substr(0, colon));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return Refuse(reading, 400, "bad-request");
      }
      // The digits are never converted, so a huge length can't overflow. "000" means no body, and
      // one nonzero length among repeated headers is enough to count as one.
      has_body = has_body || value.find_first_not_of('0') != std::string::npos;
    } else if (name == "transfer-encoding") {
      has_body = true;
    } else if (name == "connection") {
      close = close || HasToken(value, "close");
      keep_open = keep_open || HasToken(value, "keep-alive");
    }
  }
  if (reading.head.method != "GET" && reading.head.method != "HEAD") return Refuse(reading, 405, "bad-method");
  if (has_body) return Refuse(reading, 413, "has-body");
  // close beats keep-alive; with neither, the version's default stands: open for 1.1, closed for
  // 1.0.
  reading.head.keep_alive = !close && (keep_open || reading.head.keep_alive);
  reading.status = HeadStatus::COMPLETE;
  // Points just past the empty line: 18 for "GET / HTTP/1.0" with two CRLFs. Bytes after it are
  // left for the next reading.
  reading.consumed = at;
  return reading;
}

const char* ReasonPhrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
  }
  return "Unknown";
}

}  // namespace emulator
