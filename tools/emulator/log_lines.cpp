// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/log_lines.h"

#include <arpa/inet.h>
#include <cstdio>

#include "tools/emulator/wire.h"

namespace emulator {

// Builds the log's JSON objects by joining strings, with no line break at the end. Small
// formatters turn raw bytes and addresses into text that needs no escaping, so their results go
// straight between quotes; free text for an error line passes through JsonQuoted first. Datagram
// lines and device event lines share these formatters, so a MAC reads the same in both.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xA5 becomes "a5".
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

std::string MacText(const uint8_t* mac) {
  // Six pairs and five colons make 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string Ipv4Text(const uint8_t* ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

std::string EndpointText(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  // The port is stored in network byte order and must be swapped before printing.
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up compare above 0x7E and don't turn negative.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string DatagramLogLine(const DatagramRecord& record) {
  std::string line = "{\"seq\":" + std::to_string(record.seq) + ",\"from\":\"" + EndpointText(record.from) +
                     "\",\"length\":" + std::to_string(record.length);
  // A shorter datagram may end before these fields, so their keys are left out of its line and
  // nothing past its end is read.
  if (record.length >= DATAGRAM_SIZE) {
    const uint8_t* bytes = record.bytes;
    line += ",\"cmd\":" + std::to_string(LoadLe16(bytes + CMD_OFFSET)) +
            ",\"param\":" + std::to_string(LoadLe16(bytes + PARAM_OFFSET)) + ",\"mac\":\"" +
            MacText(bytes + MAC_OFFSET) + "\",\"token\":\"" + Hex(bytes + TOKEN_OFFSET, TOKEN_SIZE) + "\"";
  }
  // -1 means no tag was checked and is written as null, distinct from false for a failed check.
  const std::string verified = record.verified < 0 ? "null" : record.verified ? "true" : "false";
  // The outcome goes in unescaped, so it must hold no quotes, backslashes or control characters.
  line += ",\"device\":" + std::to_string(record.device) + ",\"verified\":" + verified + ",\"outcome\":\"" +
          record.outcome + "\",\"replies\":" + std::to_string(record.replies) + "}";
  return line;
}

namespace {

std::string DeviceEventLine(unsigned long long seq, const char* event, size_t device, const uint8_t* mac,
                            const uint8_t* ip, const char* ms_key, long ms) {
  return "{\"seq\":" + std::to_string(seq) + ",\"event\":\"" + event + "\",\"device\":" + std::to_string(device) +
         ",\"mac\":\"" + MacText(mac) + "\",\"ip\":\"" + Ipv4Text(ip) + "\",\"" + ms_key + "\":" + std::to_string(ms) +
         "}";
}

}  // namespace

std::string DeviceDownLine(unsigned long long seq, size_t device, const uint8_t* mac, const uint8_t* ip, int for_ms) {
  return DeviceEventLine(seq, "down", device, mac, ip, "for_ms", for_ms);
}

std::string DeviceUpLine(unsigned long long seq, size_t device, const uint8_t* mac, const uint8_t* ip, long down_ms) {
  return DeviceEventLine(seq, "up", device, mac, ip, "down_ms", down_ms);
}

std::string ResetLine(unsigned long long seq, size_t devices) {
  return "{\"seq\":" + std::to_string(seq) + ",\"event\":\"reset\",\"devices\":" + std::to_string(devices) + "}";
}

std::string ErrorLogLine(const std::string& text) { return "{\"error\":" + JsonQuoted(text) + "}"; }

}  // namespace emulator
