// SPDX-License-Identifier: GPL-3.0-or-later
// What an emulated device's web interface answers: the page in its flash and its card reader.
// No sockets here; WebServer carries the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct WebReply {
  unsigned status = 404;
  std::string content_type;
  std::string body;
  const char* outcome = "not-found";  // for the log: page-from-flash, page-built-in, card-read,
                                      // card-error, not-found, bad-method
};

// File `index` of a flash image, found through the directory in block 31: from its start block up
// to its terminating zero byte (or the end of the flash). False when the directory entry is empty
// or its two halves do not agree.
bool FlashFile(const std::vector<uint8_t>& flash, int index, std::string* file);

// The page built into the program ("/torvexa_config/index.html" of its resource bundle); empty
// when the bundle is not linked in.
std::string BuiltInPage();

// What the reader returns for a card: {"resultContent":{text fields..., "photo": base64 JPEG}},
// or {"errorMsg": error} when it is set.
std::string CardReadingJson(const std::optional<std::string>& error);

// GET or HEAD of "/" gives file 0 of the flash, or built_in_page while the flash holds none;
// of "/readCard" the card reading. Other paths 404, other methods 405.
WebReply AnswerWebRequest(const std::string& method, const std::string& path,
                          const std::vector<uint8_t>& flash, const std::string& built_in_page,
                          const std::optional<std::string>& card_error);

// One log line (no newline) for a web request, in the shape of the datagram log.
std::string WebLogLine(unsigned long long seq, const std::string& from, const std::string& method,
                       const std::string& path, long device, const WebReply& reply);

}  // namespace emulator
