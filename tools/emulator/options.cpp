// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iconv.h>
#include <iterator>
#include <set>

namespace emulator {

namespace {

// Bounds both --devices and the index of --set, which runs to MAX_DEVICES - 1, so 4095 is the
// highest K. The usage text states the 4096 as plain text and has to be changed by hand along with
// this.
constexpr long MAX_DEVICES = 4096;

const char USAGE[] =
    "Usage: torvexa-device-emulator [options]\n"
    "Plays one or more bridge devices on a UDP port (default 50000). Run it only inside a\n"
    "private network namespace (tools/testnet.sh exec dev ...): its replies are broadcasts.\n"
    "It refuses to start (exit status 3) in the machine's initial network namespace unless\n"
    "given --lan.\n"
    "\n"
    "Devices (device k derives its MAC, token, UID and IPv4 from device 0's by adding k to\n"
    "each as one number, carrying into the bytes before the last: 10.77.0.2 + 300 is\n"
    "10.77.1.46; its alias gets \"-k\" appended):\n"
    "  -n, --devices N          number of devices (default 1, at most 4096)\n"
    "      --mac MAC            MAC of device 0 (default 02:77:00:00:00:01)\n"
    "      --token HEX          6-byte token of device 0, 12 hex digits (default a1b2c3d4e5f0)\n"
    "      --uid HEX            12-byte UID, 24 hex digits (default 000102030405060708090a0b)\n"
    "      --ip A.B.C.D         IPv4 address reported by device 0 (default 10.77.0.2)\n"
    "      --alias TEXT         alias, UTF-8, sent in GB18030 (default 读卡器)\n"
    "      --firmware-version A.B  the firmware version as the tool shows it (default 2.3);\n"
    "                           the device reports the bytes A-1 and B, and the tool shows\n"
    "                           the first byte plus one (A from 1 to 256)\n"
    "      --password TEXT      password of every device, UTF-8 (default empty)\n"
    "      --product-id TEXT    product identifier a search must carry (default TORVEXA_ID_READER)\n"
    "      --set K:FIELD=VALUE  override one field of device K. FIELD: mac, token, uid, ip,\n"
    "                           alias, alias-hex, version, password, password-hex,\n"
    "                           refuse=CMD[,CMD] (refuse these command codes),\n"
    "                           mute=CMD[,CMD] (act but do not answer),\n"
    "                           bad-echo=1 (block acknowledgements carry one wrong byte),\n"
    "                           store-wrong=FIELD[,FIELD] (a configuration write is stored\n"
    "                           with these fields altered, so reading it back differs: alias\n"
    "                           gets \"~\" in front; ip, mask, gateway, target-ip +1 in the last\n"
    "                           octet; port, target-port, mode +1),\n"
    "                           read-card-error=TEXT (as --read-card-error, for device K)\n"
    "Network:\n"
    "      --bind ADDR          address to listen on (default 0.0.0.0)\n"
    "      --port PORT          port to listen on (default 50000)\n"
    "      --reply unicast|broadcast  reply to the sender's address and port, or broadcast\n"
    "                           to 255.255.255.255 out of the receiving interface (default)\n"
    "      --reply-port PORT    destination port of broadcast replies (default 60000)\n"
    "      --delay MS           send each reply MS milliseconds late (default 0)\n"
    "      --spread MS          send each reply a further 0..MS milliseconds late, drawn per\n"
    "                           reply, as independent devices answer a broadcast (default 0).\n"
    "                           A reader that does not take the replies to a search at once\n"
    "                           holds about 330 of them (a stock kernel's receive buffer):\n"
    "                           give a thousand devices --spread 1000 or more\n"
    "      --loss RATE          drop this share of received requests unhandled (0..1)\n"
    "      --reply-loss RATE    drop this share of replies after handling (0..1)\n"
    "      --duplicate RATE     send this share of replies twice (0..1)\n"
    "      --seed N             seed of the loss and duplicate draws (default 1)\n"
    "      --reboot-ms MS       after a reboot command a device answers nothing, searches\n"
    "                           included, for MS milliseconds, then comes back with the\n"
    "                           alias and address of its configuration block (default 0)\n"
    "      --lan                start even in the machine's initial network namespace, where\n"
    "                           the replies are broadcast to a real LAN\n"
    "Web page (each device whose configured address exists on this side of the network\n"
    "serves HTTP on that address and its configured service port, default 80, and follows\n"
    "configuration writes; the others serve nothing):\n"
    "  GET /                    file 0 of its flash (up to its zero byte), or the page built\n"
    "                           into the program while the flash holds none\n"
    "  GET /readCard            a made-up card reading: {\"resultContent\":{...,\"photo\":...}}\n"
    "      --read-card-error TEXT  answer /readCard with {\"errorMsg\":TEXT} instead\n"
    "  Other methods (405), a request with a body (413), a line over 4 KiB (414, 431) or a\n"
    "  head over 16 KiB (431) are refused as soon as the head is in, the body never read.\n"
    "      --http-head-ms MS    a request head must be in whole within MS milliseconds of the\n"
    "                           connection's start (its first request) or of its first byte\n"
    "                           (a later one), however its bytes trickle in; else 408 and the\n"
    "                           connection is closed (default 10000)\n"
    "Output:\n"
    "      --log FILE           JSON line per received datagram, per web request and per\n"
    "                           device going down or coming back (\"-\": standard error)\n"
    "      --state-dir DIR      keep each device's state in DIR/device<K>/ (config.bin,\n"
    "                           password.bin, uri.bin, flash.bin, status with http=ADDR:PORT\n"
    "                           or http=- for the web page), rewritten on every\n"
    "                           change before the reply leaves, and on SIGUSR1; files\n"
    "                           of mode 0600, DIR made with mode 0700 or one of this\n"
    "                           user's that no one else can write\n"
    "  -h, --help               this text\n"
    "      --version            the program's version\n"
    "Prints \"READY port=<port> devices=<n>\" on standard output once it listens; SIGTERM or\n"
    "SIGINT end it, SIGUSR1 rewrites the state files, SIGHUP starts over (--reset-from).\n";

// Needs exactly two digits per output byte, with no separators. Bytes are written as they are
// parsed, so after a false return out may hold the first few new values; the callers here give up
// on the whole command line in that case.
bool ParseHex(const std::string& text, uint8_t* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    // The closing zero makes strtoul stop after this pair instead of reading on into the next
    // digits.
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(pair, &end, 16);
    // For "1g" strtoul stops at pair + 1, so a bad second digit is caught as well as a bad first
    // one.
    if (end != pair + 2) return false;
    out[i] = static_cast<uint8_t>(value);
  }
  return true;
}

// Accepts 0 to max_size bytes, and an empty text gives an empty vector. A text that is too long is
// refused, unlike the plain-text alias and password, which are cut to fit.
bool ParseHexVector(const std::string& text, std::vector<uint8_t>* out, size_t max_size) {
  if (text.size() % 2 != 0 || text.size() / 2 > max_size) return false;
  out->assign(text.size() / 2, 0);
  return ParseHex(text, out->data(), out->size());
}

// Drops ':' and '-' wherever they stand and then wants 12 hex digits, so 02:77:00:00:00:01,
// 02-77-00-00-00-01 and 027700000001 all give the same six bytes.
bool ParseMac(const std::string& text, uint8_t mac[MAC_SIZE]) {
  std::string hex;
  for (char c : text) {
    if (c != ':' && c != '-') hex += c;
  }
  return ParseHex(hex, mac, MAC_SIZE);
}

// inet_pton leaves the address in network byte order, so the copy puts the first octet in ip[0]
// and the last in ip[3]. AddWithCarry relies on that order when it steps from one device to the
// next.
bool ParseIpv4(const std::string& text, uint8_t ip[4]) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  std::memcpy(ip, &address, 4);
  return true;
}

bool IsIpv4(const std::string& text) {
  uint8_t ip[4];
  return ParseIpv4(text, ip);
}

// Base 0 lets a value be written as decimal, as hex with 0x (handy for command codes) or as octal
// with a leading zero: 0x10 is 16 and 010 is 8. Both bounds are inclusive, and *value is left
// alone on failure.
bool ParseNumber(const std::string& text, long min, long max, long* value) {
  // strtol on an empty text returns 0 with end at the closing zero, which the test below would
  // take for a valid 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would fail a good number.
  errno = 0;
  long parsed = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// The cast to T is unchecked, so the caller's min and max must lie within T: 65535 for the
// uint16_t ports, 600000 or 3600000 for the int millisecond fields.
template <typename T>
bool ParseNumberInto(const std::string& text, long min, long max, T* value) {
  long parsed = 0;
  if (!ParseNumber(text, min, max, &parsed)) return false;
  *value = static_cast<T>(parsed);
  return true;
}

bool ParseRate(const std::string& text, double* rate) {
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  // strtod also accepts "nan". Written as a negated range the test refuses it, since both
  // comparisons are false for NaN; parsed < 0 || parsed > 1 would let it through.
  if (text.empty() || *end != '\0' || !(parsed >= 0.0 && parsed <= 1.0)) return false;
  *rate = parsed;
  return true;
}

// "A.B" as the tool shows a version: the device's first byte plus one, then its second byte. A user
// who asks for 1.3 sees 1.3 in the window and the command line.
bool ParseVersion(const std::string& text, uint8_t version[2]) {
  // Splits at the first dot, so in "2.3.4" the second part is "3.4" and fails as a number.
  size_t dot = text.find('.');
  long major = 0;
  long minor = 0;
  if (dot == std::string::npos || !ParseNumber(text.substr(0, dot), 1, 256, &major) ||
      !ParseNumber(text.substr(dot + 1), 0, 255, &minor)) {
    return false;
  }
  // "2.3" is stored as the bytes 1 and 3. The lower bound of 1 keeps the subtraction from going
  // below zero, and the upper bound of 256 lands on 255, the highest a byte can hold.
  version[0] = static_cast<uint8_t>(major - 1);
  version[1] = static_cast<uint8_t>(minor);
  return true;
}

// Adds k to the big-endian number in bytes[0..size), carrying from the last byte towards the first.
// False when the sum does not fit (it is then taken modulo the size).
bool AddWithCarry(uint8_t* bytes, size_t size, unsigned long k) {
  for (size_t i = size; i-- > 0 && k != 0;) {
    const unsigned long sum = bytes[i] + (k & 0xFF);
    bytes[i] = static_cast<uint8_t>(sum);
    // What is left of k moves down one byte and takes the carry with it; sum is at most 255 + 255,
    // so that carry is 0 or 1.
    k = (k >> 8) + (sum >> 8);
  }
  // A k that is not used up means the carry ran past bytes[0].
  return k == 0;
}

// Calls parse on each item of a comma-separated list; false when any item fails.
template <typename ParseItem>
bool ParseList(const std::string& text, ParseItem parse) {
  size_t start = 0;
  // The <= matters: for "1," start ends up equal to the size and one more, empty, item is parsed,
  // so a trailing comma reaches the item parser instead of being ignored. An empty text likewise
  // counts as one empty item.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (!parse(text.substr(start, comma - start))) return false;
    start = comma + 1;
  }
  return true;
}

// Codes are added to the set, not put in place of it, so two --set refuse= entries for one device
// add up. An empty item fails in ParseNumber.
bool ParseCommandList(const std::string& text, std::set<uint16_t>* codes) {
  return ParseList(text, [codes](const std::string& item) {
    long code = 0;
    if (!ParseNumber(item, 0, 0xFFFF, &code)) return false;
    codes->insert(static_cast<uint16_t>(code));
    return true;
  });
}

// Works as ParseCommandList does, with field names in place of numbers; a repeated --set
// store-wrong= adds to the earlier fields.
bool ParseFieldList(const std::string& text, std::set<ConfigField>* fields) {
  return ParseList(text, [fields](const std::string& item) {
    ConfigField field;
    if (!ParseConfigField(item, &field)) return false;
    fields->insert(field);
    return true;
  });
}

// The limit counts encoded bytes, not characters, so text must go through ToDeviceText before it
// comes here.
std::vector<uint8_t> LimitAlias(std::vector<uint8_t> alias) {
  if (alias.size() > SEARCH_ALIAS_SIZE) alias.resize(SEARCH_ALIAS_SIZE);
  return alias;
}

bool ApplyField(DeviceSetup* device, const std::string& field, const std::string& value) {
  DeviceIdentity& id = device->identity;
  if (field == "mac") return ParseMac(value, id.mac);
  if (field == "token") return ParseHex(value, id.token, TOKEN_SIZE);
  if (field == "uid") return ParseHex(value, id.uid, SEARCH_UID_SIZE);
  if (field == "ip") return ParseIpv4(value, id.ip);
  if (field == "version") return ParseVersion(value, id.version);
  if (field == "alias") {
    id.alias = LimitAlias(ToDeviceText(value));
    return true;
  }
  if (field == "alias-hex") return ParseHexVector(value, &id.alias, SEARCH_ALIAS_SIZE);
  if (field == "password") {
    device->password = ToDeviceText(value);
    if (device->password.size() > TEXT_MAX) device->password.resize(TEXT_MAX);
    return true;
  }
  if (field == "password-hex") return ParseHexVector(value, &device->password, TEXT_MAX);
  if (field == "refuse") return ParseCommandList(value, &device->behaviour.refuse);
  if (field == "mute") return ParseCommandList(value, &device->behaviour.mute);
  if (field == "forged-refusal") return ParseCommandList(value, &device->behaviour.forged_refusal);
  if (field == "reboot-ms") return ParseNumberInto(value, 0, 3600000, &device->behaviour.reboot_ms);
  if (field == "address-at-reboot") {
    device->behaviour.address_at_reboot = value == "1" || value == "yes" || value == "true";
    return true;
  }
  if (field == "store-wrong") return ParseFieldList(value, &device->behaviour.store_wrong);
  if (field == "read-card-error") {
    device->behaviour.read_card_error = value;
    return true;
  }
  if (field == "bad-echo") {
    device->behaviour.bad_echo = value == "1" || value == "yes" || value == "true";
    return true;
  }
  return false;
}

// What the command line says about the devices, before they are built from it.
struct DeviceLine {
  DeviceSetup base;  // device 0, but for its alias
  std::string alias = "读卡器";
  std::string product = "TORVEXA_ID_READER";
  long count = 1;
  std::vector<std::pair<long, std::string>> overrides;  // --set K:FIELD=VALUE, in order
};

// The defaults go through the same parsers as user input, so version "2.3" gets the same shift to
// the bytes 1 and 3. The results are not checked because the literals are well formed.
DeviceLine DefaultDeviceLine() {
  DeviceLine line;
  DeviceIdentity& id = line.base.identity;
  ParseMac("02:77:00:00:00:01", id.mac);
  ParseHex("a1b2c3d4e5f0", id.token, TOKEN_SIZE);
  ParseHex("000102030405060708090a0b", id.uid, SEARCH_UID_SIZE);
  ParseIpv4("10.77.0.2", id.ip);
  ParseVersion("2.3", id.version);
  return line;
}

// Cuts at the first colon, so the value may hold more of them: "3:mac=02:77:00:00:00:09" gives
// index 3 and "mac=02:77:00:00:00:09". The assignment itself is not looked at until BuildDevices,
// when the devices exist.
bool ParseOverride(const std::string& arg, DeviceLine* line) {
  size_t colon = arg.find(':');
  long index = 0;
  if (colon == std::string::npos || !ParseNumber(arg.substr(0, colon), 0, MAX_DEVICES - 1, &index)) return false;
  line->overrides.emplace_back(index, arg.substr(colon + 1));
  return true;
}

bool ParseReplyMode(const std::string& arg, bool* broadcast) {
  *broadcast = arg == "broadcast";
  return arg == "unicast" || arg == "broadcast";
}

// Base 0 as in ParseNumber, but over the full uint64_t range, which a long parsed with bounds
// could not cover.
bool ParseSeed(const std::string& arg, uint64_t* seed) {
  char* end = nullptr;
  *seed = std::strtoull(arg.c_str(), &end, 0);
  return !arg.empty() && *end == '\0';
}

// One option: its names, whether it takes a value, and what the value does. A false return is
// reported as "bad --NAME (HINT): VALUE".
struct OptionEntry {
  const char* name;
  char short_name;  // 0: long only
  bool takes_value;
  const char* hint;
  bool (*apply)(const std::string& value, DeviceLine* devices, Options* options);
};
using V = const std::string&;

const OptionEntry OPTION_TABLE[] = {
    {"devices", 'n', true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseNumber(v, 1, MAX_DEVICES, &d->count); }},
    {"mac", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseMac(v, d->base.identity.mac); }},
    {"token", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseHex(v, d->base.identity.token, TOKEN_SIZE); }},
    {"uid", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseHex(v, d->base.identity.uid, SEARCH_UID_SIZE); }},
    {"ip", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseIpv4(v, d->base.identity.ip); }},
    {"alias", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { d->alias = v; return true; }},
    {"firmware-version", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ParseVersion(v, d->base.identity.version); }},
    {"password", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { return ApplyField(&d->base, "password", v); }},
    {"product-id", 0, true, "at most 22 bytes",
     [](V v, DeviceLine* d, Options*) { d->product = v; return v.size() <= PRODUCT_ID_SIZE; }},
    {"set", 0, true, "K:FIELD=VALUE",
     [](V v, DeviceLine* d, Options*) { return ParseOverride(v, d); }},
    {"read-card-error", 0, true, nullptr,
     [](V v, DeviceLine* d, Options*) { d->base.behaviour.read_card_error = v; return true; }},
    {"bind", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { o->bind_address = v; return IsIpv4(v); }},
    {"port", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 1, 65535, &o->port); }},
    {"reply", 0, true, "unicast or broadcast",
     [](V v, DeviceLine*, Options* o) { return ParseReplyMode(v, &o->broadcast_replies); }},
    {"reply-port", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 1, 65535, &o->reply_port); }},
    {"delay", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 0, 600000, &o->delay_ms); }},
    {"spread", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 0, 600000, &o->spread_ms); }},
    {"reboot-ms", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 0, 3600000, &o->reboot_ms); }},
    {"http-head-ms", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseNumberInto(v, 1, 600000, &o->http_head_ms); }},
    {"loss", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseRate(v, &o->request_loss); }},
    {"reply-loss", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseRate(v, &o->reply_loss); }},
    {"duplicate", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseRate(v, &o->duplicate); }},
    {"seed", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { return ParseSeed(v, &o->seed); }},
    {"log", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { o->log_path = v; return true; }},
    {"state-dir", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { o->state_dir = v; return true; }},
    {"lan", 0, false, nullptr,
     [](V, DeviceLine*, Options* o) { o->lan = true; return true; }},
    {"reset-from", 0, true, nullptr,
     [](V v, DeviceLine*, Options* o) { o->reset_from = v; return !v.empty(); }},
    {"help", 'h', false, nullptr, nullptr},
    {"version", 0, false, nullptr, nullptr},
};
// Lies above every character code, so a long-only option can't be mistaken for a short one or for
// the ':' and '?' that getopt_long returns on errors.
constexpr int FIRST_LONG_ONLY = 1000;

// Gives the code getopt_long returns for a row: 'n' for devices, and 1001 for mac, which has no
// short name and sits at index 1. EntryOf searches by this same function, so the two can't
// disagree.
int OptionCode(size_t index) {
  const OptionEntry& entry = OPTION_TABLE[index];
  return entry.short_name != 0 ? entry.short_name : FIRST_LONG_ONLY + static_cast<int>(index);
}

// Null for a code that belongs to no row, which is how the '?' of an unknown option shows up in
// ParseCommandLine.
const OptionEntry* EntryOf(int code) {
  for (size_t i = 0; i < std::size(OPTION_TABLE); ++i) {
    if (OptionCode(i) == code) return &OPTION_TABLE[i];
  }
  return nullptr;
}

// Reads the options into *devices and *options. 0, 1 for help, 2 for the version, -1 with *error.
int ParseCommandLine(int argc, char** argv, DeviceLine* devices, Options* options, std::string* error) {
  std::vector<option> long_options;
  std::string short_options = ":";
  for (size_t i = 0; i < std::size(OPTION_TABLE); ++i) {
    const OptionEntry& entry = OPTION_TABLE[i];
    long_options.push_back({entry.name, entry.takes_value ? required_argument : no_argument, nullptr, OptionCode(i)});
    if (entry.short_name != 0) {
      short_options += entry.short_name;
      if (entry.takes_value) short_options += ':';
    }
  }
  long_options.push_back({nullptr, 0, nullptr, 0});

  optind = 1;
  opterr = 0;
  int c;
  bool version = false;
  while ((c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1) {
    if (c == ':') {
      *error = std::string("missing value for ") + argv[optind - 1];
      return -1;
    }
    const OptionEntry* entry = EntryOf(c);
    if (entry == nullptr) {
      *error = std::string("unknown option ") + argv[optind - 1];
      return -1;
    }
    if (entry->apply == nullptr) {
      if (std::strcmp(entry->name, "help") == 0) return 1;
      version = true;
      continue;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    if (!entry->apply(value, devices, options)) {
      const std::string hint = entry->hint != nullptr ? std::string(" (") + entry->hint + ")" : "";
      *error = std::string("bad --") + entry->name + hint + ": " + value;
      return -1;
    }
  }
  if (optind < argc) {
    *error = std::string("unexpected argument ") + argv[optind];
    // The firmware's version had this option's name once.
    if (version) *error += " (--version takes no value; the devices' firmware version is --firmware-version A.B)";
    return -1;
  }
  return version ? 2 : 0;
}

// Device k derives from device 0 by adding k to its MAC, token, UID and address, each taken as one
// number; then the --set overrides apply in order. A MAC or an address that would run past its
// highest value is refused rather than wrapped round to a small one.
bool BuildDevices(const DeviceLine& line, Options* options, std::string* error) {
  // Zeroes the whole field first so that a shorter identifier is padded with zeros. The copy has
  // no bound of its own: the product-id row has already refused anything longer than
  // PRODUCT_ID_SIZE.
  std::memset(options->product_id, 0, PRODUCT_ID_SIZE);
  std::memcpy(options->product_id, line.product.data(), line.product.size());

  options->devices.clear();
  options->devices.reserve(static_cast<size_t>(line.count));
  for (long k = 0; k < line.count; ++k) {
    // A full copy, so each device starts with device 0's password, version and behaviour, and a
    // later --set changes one device alone.
    DeviceSetup device = line.base;
    DeviceIdentity& id = device.identity;
    const auto step = static_cast<unsigned long>(k);
    if (!AddWithCarry(id.mac, MAC_SIZE, step) || !AddWithCarry(id.ip, 4, step)) {
      *error = "device " + std::to_string(k) + "'s MAC or address would pass ff:ff:ff:ff:ff:ff or 255.255.255.255";
      return false;
    }
    // The result is ignored on purpose: a token or UID may wrap, so a token of ffffffffffff plus 1
    // becomes 000000000000, where a MAC or address would stop the start.
    AddWithCarry(id.token, TOKEN_SIZE, step);
    AddWithCarry(id.uid, SEARCH_UID_SIZE, step);
    // The suffix is added to the UTF-8 text and the whole is then converted and cut: device 0
    // keeps the bare alias and device 3 gets 读卡器-3.
    id.alias = LimitAlias(ToDeviceText(k == 0 ? line.alias : line.alias + "-" + std::to_string(k)));
    options->devices.push_back(std::move(device));
  }
  // Runs after all devices are derived, so a new MAC for device 0 does not shift that of device 1.
  // For single-valued fields the last --set wins.
  for (const auto& [index, assignment] : line.overrides) {
    // Checked here and not in ParseOverride, because --devices may come after --set on the command
    // line. The index is known to be 0 or more.
    if (index >= line.count) {
      *error = "--set for a device that does not exist: " + assignment;
      return false;
    }
    // Cuts at the first '=', so the value may contain further ones, as a password might.
    size_t equals = assignment.find('=');
    if (equals == std::string::npos ||
        !ApplyField(&options->devices[static_cast<size_t>(index)], assignment.substr(0, equals),
                    assignment.substr(equals + 1))) {
      *error = "bad --set: " + assignment;
      return false;
    }
  }
  return true;
}

}  // namespace

const char* UsageText() { return USAGE; }

// Converts the whole text or nothing: if the converter is not available or the input is not valid
// UTF-8, the original bytes come back, never a half-converted text. There is no error return, so a
// caller can't tell the two outcomes apart.
std::vector<uint8_t> ToDeviceText(const std::string& utf8) {
  std::vector<uint8_t> fallback(utf8.begin(), utf8.end());
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return fallback;
  // A GB18030 character takes at most 4 bytes and a UTF-8 one at least 1, so four times the input
  // can't overflow: the 9 bytes of 读卡器 get 40 bytes of room and need 6. The extra 4 keep the
  // buffer from being empty for an empty text.
  std::vector<char> out(utf8.size() * 4 + 4);
  // iconv's signature wants a non-const pointer, though it moves the pointer and does not write to
  // the input.
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return fallback;
  // iconv has moved out_ptr just past the last byte it wrote, so this range leaves out the unused
  // rest of the buffer.
  return std::vector<uint8_t>(out.data(), out_ptr);
}

// Reads the whole command line first and builds the devices afterwards, so --devices, --mac,
// --alias and --set may come in any order. Help and errors return before the build and leave
// options->devices untouched; a failure within the build may leave some devices in it, so the
// caller must not use *options unless the result is 0.
int ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  DeviceLine devices = DefaultDeviceLine();
  int parsed = ParseCommandLine(argc, argv, &devices, options, error);
  if (parsed != 0) return parsed;
  return BuildDevices(devices, options, error) ? 0 : -1;
}

bool ParseResetOptions(const std::string& text, const Options& running, Options* options, std::string* error) {
  // What a reset may change: the devices and their faults, not where the emulator listens or writes.
  static const std::set<std::string> allowed = {
      "-n", "--devices", "--mac", "--token", "--uid", "--ip", "--alias", "--firmware-version", "--password",
      "--product-id", "--set", "--read-card-error", "--delay", "--spread", "--loss", "--reply-loss",
      "--duplicate", "--seed", "--reboot-ms"};
  std::vector<std::string> args = {"torvexa-device-emulator"};
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // "--name value" or "--name=value" on one line; the value is the rest of the line.
    const size_t split = line.find_first_of(" =");
    const std::string name = line.substr(0, split);
    if (allowed.count(name) == 0) {
      *error = "a reset does not take " + name;
      return false;
    }
    args.push_back(name);
    if (split != std::string::npos) args.push_back(line.substr(split + 1));
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Options fresh;
  if (ParseOptions(static_cast<int>(args.size()), argv.data(), &fresh, error) != 0) {
    if (error->empty()) *error = "a reset does not take --help or --version";
    return false;
  }
  if (fresh.devices.size() != running.devices.size()) {
    *error = "a reset must keep " + std::to_string(running.devices.size()) + " devices";
    return false;
  }
  fresh.bind_address = running.bind_address;
  fresh.port = running.port;
  fresh.reply_port = running.reply_port;
  fresh.broadcast_replies = running.broadcast_replies;
  fresh.http_head_ms = running.http_head_ms;
  fresh.log_path = running.log_path;
  fresh.state_dir = running.state_dir;
  fresh.lan = running.lan;
  fresh.reset_from = running.reset_from;
  *options = std::move(fresh);
  return true;
}

}  // namespace emulator
