#include "tools/emulator/options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iconv.h>

namespace emulator {

namespace {

const char USAGE[] =
    "Usage: torvexa-device-emulator [options]\n"
    "Plays one or more bridge devices on a UDP port (default 50000). Run it only inside a\n"
    "private network namespace (tools/testnet.sh exec dev ...): its replies are broadcasts.\n"
    "It refuses to start (exit status 3) in the machine's initial network namespace unless\n"
    "given --lan.\n"
    "\n"
    "Devices (device k derives its MAC, token, UID and IPv4 from device 0's by adding k to\n"
    "the last byte; its alias gets \"-k\" appended):\n"
    "  -n, --devices N          number of devices (default 1, at most 250)\n"
    "      --mac MAC            MAC of device 0 (default 02:77:00:00:00:01)\n"
    "      --token HEX          6-byte token of device 0, 12 hex digits (default a1b2c3d4e5f0)\n"
    "      --uid HEX            12-byte UID, 24 hex digits (default 000102030405060708090a0b)\n"
    "      --ip A.B.C.D         IPv4 address reported by device 0 (default 10.77.0.2)\n"
    "      --alias TEXT         alias, UTF-8, sent in GB18030 (default 读卡器)\n"
    "      --version A.B        the two version bytes (default 1.3)\n"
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
    "                           reply, as independent devices answer a broadcast (default 0)\n"
    "      --loss RATE          drop this share of received requests unhandled (0..1)\n"
    "      --reply-loss RATE    drop this share of replies after handling (0..1)\n"
    "      --duplicate RATE     send this share of replies twice (0..1)\n"
    "      --seed N             seed of the loss and duplicate draws (default 1)\n"
    "      --lan                start even in the machine's initial network namespace, where\n"
    "                           the replies are broadcast to a real LAN\n"
    "Web page (each device whose configured address exists on this side of the network\n"
    "serves HTTP on that address and its configured service port, default 80, and follows\n"
    "configuration writes; the others serve nothing):\n"
    "  GET /                    file 0 of its flash (up to its zero byte), or the page built\n"
    "                           into the program while the flash holds none\n"
    "  GET /readCard            a made-up card reading: {\"resultContent\":{...,\"photo\":...}}\n"
    "      --read-card-error TEXT  answer /readCard with {\"errorMsg\":TEXT} instead\n"
    "Output:\n"
    "      --log FILE           JSON line per received datagram and per web request\n"
    "                           (\"-\": standard error)\n"
    "      --state-dir DIR      keep each device's state in DIR/device<K>/ (config.bin,\n"
    "                           password.bin, uri.bin, flash.bin, status with http=ADDR:PORT\n"
    "                           or http=- for the web page), rewritten on every\n"
    "                           change before the reply leaves, and on SIGUSR1\n"
    "  -h, --help               this text\n"
    "Prints \"READY port=<port> devices=<n>\" on standard output once it listens; SIGTERM or\n"
    "SIGINT end it.\n";

bool ParseHex(const std::string& text, uint8_t* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    unsigned long value = std::strtoul(pair, &end, 16);
    if (end != pair + 2) return false;
    out[i] = static_cast<uint8_t>(value);
  }
  return true;
}

bool ParseHexVector(const std::string& text, std::vector<uint8_t>* out, size_t max_size) {
  if (text.size() % 2 != 0 || text.size() / 2 > max_size) return false;
  out->assign(text.size() / 2, 0);
  return ParseHex(text, out->data(), out->size());
}

bool ParseMac(const std::string& text, uint8_t mac[NET_MAC_SIZE]) {
  std::string hex;
  for (char c : text) {
    if (c != ':' && c != '-') hex += c;
  }
  return ParseHex(hex, mac, NET_MAC_SIZE);
}

bool ParseIpv4(const std::string& text, uint8_t ip[4]) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  std::memcpy(ip, &address, 4);
  return true;
}

bool ParseNumber(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseRate(const std::string& text, double* rate) {
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(parsed >= 0.0 && parsed <= 1.0)) return false;
  *rate = parsed;
  return true;
}

bool ParseVersion(const std::string& text, uint8_t version[2]) {
  size_t dot = text.find('.');
  long major = 0;
  long minor = 0;
  if (dot == std::string::npos || !ParseNumber(text.substr(0, dot), 0, 255, &major) ||
      !ParseNumber(text.substr(dot + 1), 0, 255, &minor)) {
    return false;
  }
  version[0] = static_cast<uint8_t>(major);
  version[1] = static_cast<uint8_t>(minor);
  return true;
}

// Calls parse on each item of a comma-separated list; false when any item fails.
template <typename ParseItem>
bool ParseList(const std::string& text, ParseItem parse) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (!parse(text.substr(start, comma - start))) return false;
    start = comma + 1;
  }
  return true;
}

bool ParseCommandList(const std::string& text, std::set<uint16_t>* codes) {
  return ParseList(text, [codes](const std::string& item) {
    long code = 0;
    if (!ParseNumber(item, 0, 0xFFFF, &code)) return false;
    codes->insert(static_cast<uint16_t>(code));
    return true;
  });
}

bool ParseFieldList(const std::string& text, std::set<ConfigField>* fields) {
  return ParseList(text, [fields](const std::string& item) {
    ConfigField field;
    if (!ParseConfigField(item, &field)) return false;
    fields->insert(field);
    return true;
  });
}

std::vector<uint8_t> LimitAlias(std::vector<uint8_t> alias) {
  if (alias.size() > SEARCH_ALIAS_SIZE) alias.resize(SEARCH_ALIAS_SIZE);
  return alias;
}

bool ApplyField(DeviceSetup* device, const std::string& field, const std::string& value) {
  DeviceIdentity& id = device->identity;
  if (field == "mac") return ParseMac(value, id.mac);
  if (field == "token") return ParseHex(value, id.token, NET_TOKEN_SIZE);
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
    if (device->password.size() > NET_TEXT_MAX) device->password.resize(NET_TEXT_MAX);
    return true;
  }
  if (field == "password-hex") return ParseHexVector(value, &device->password, NET_TEXT_MAX);
  if (field == "refuse") return ParseCommandList(value, &device->behaviour.refuse);
  if (field == "mute") return ParseCommandList(value, &device->behaviour.mute);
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

enum LongOnly {
  OPT_MAC = 1000, OPT_TOKEN, OPT_UID, OPT_IP, OPT_ALIAS, OPT_VERSION, OPT_PASSWORD,
  OPT_PRODUCT, OPT_SET, OPT_BIND, OPT_PORT, OPT_REPLY, OPT_REPLY_PORT, OPT_DELAY, OPT_SPREAD, OPT_LOSS,
  OPT_REPLY_LOSS, OPT_DUPLICATE, OPT_SEED, OPT_LOG, OPT_STATE_DIR, OPT_LAN, OPT_READ_CARD_ERROR,
};

}  // namespace

const char* UsageText() { return USAGE; }

std::vector<uint8_t> ToDeviceText(const std::string& utf8) {
  std::vector<uint8_t> fallback(utf8.begin(), utf8.end());
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return fallback;
  std::vector<char> out(utf8.size() * 4 + 4);
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return fallback;
  return std::vector<uint8_t>(out.data(), out_ptr);
}

int ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  static const option LONG_OPTIONS[] = {
      {"devices", required_argument, nullptr, 'n'},
      {"mac", required_argument, nullptr, OPT_MAC},
      {"token", required_argument, nullptr, OPT_TOKEN},
      {"uid", required_argument, nullptr, OPT_UID},
      {"ip", required_argument, nullptr, OPT_IP},
      {"alias", required_argument, nullptr, OPT_ALIAS},
      {"version", required_argument, nullptr, OPT_VERSION},
      {"password", required_argument, nullptr, OPT_PASSWORD},
      {"product-id", required_argument, nullptr, OPT_PRODUCT},
      {"set", required_argument, nullptr, OPT_SET},
      {"bind", required_argument, nullptr, OPT_BIND},
      {"port", required_argument, nullptr, OPT_PORT},
      {"reply", required_argument, nullptr, OPT_REPLY},
      {"reply-port", required_argument, nullptr, OPT_REPLY_PORT},
      {"delay", required_argument, nullptr, OPT_DELAY},
      {"spread", required_argument, nullptr, OPT_SPREAD},
      {"loss", required_argument, nullptr, OPT_LOSS},
      {"reply-loss", required_argument, nullptr, OPT_REPLY_LOSS},
      {"duplicate", required_argument, nullptr, OPT_DUPLICATE},
      {"seed", required_argument, nullptr, OPT_SEED},
      {"log", required_argument, nullptr, OPT_LOG},
      {"state-dir", required_argument, nullptr, OPT_STATE_DIR},
      {"lan", no_argument, nullptr, OPT_LAN},
      {"read-card-error", required_argument, nullptr, OPT_READ_CARD_ERROR},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  DeviceSetup base;
  ParseMac("02:77:00:00:00:01", base.identity.mac);
  ParseHex("a1b2c3d4e5f0", base.identity.token, NET_TOKEN_SIZE);
  ParseHex("000102030405060708090a0b", base.identity.uid, SEARCH_UID_SIZE);
  ParseIpv4("10.77.0.2", base.identity.ip);
  base.identity.version[0] = 1;
  base.identity.version[1] = 3;
  std::string alias = "读卡器";
  std::string product = "TORVEXA_ID_READER";
  long device_count = 1;
  std::vector<std::pair<long, std::string>> overrides;

  auto fail = [error](const std::string& what) {
    *error = what;
    return -1;
  };

  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":n:h", LONG_OPTIONS, nullptr)) != -1) {
    const std::string arg = optarg != nullptr ? optarg : "";
    long number = 0;
    switch (c) {
      case 'h':
        return 1;
      case 'n':
        if (!ParseNumber(arg, 1, 250, &device_count)) return fail("bad --devices: " + arg);
        break;
      case OPT_MAC:
        if (!ParseMac(arg, base.identity.mac)) return fail("bad --mac: " + arg);
        break;
      case OPT_TOKEN:
        if (!ParseHex(arg, base.identity.token, NET_TOKEN_SIZE)) return fail("bad --token: " + arg);
        break;
      case OPT_UID:
        if (!ParseHex(arg, base.identity.uid, SEARCH_UID_SIZE)) return fail("bad --uid: " + arg);
        break;
      case OPT_IP:
        if (!ParseIpv4(arg, base.identity.ip)) return fail("bad --ip: " + arg);
        break;
      case OPT_ALIAS:
        alias = arg;
        break;
      case OPT_VERSION:
        if (!ParseVersion(arg, base.identity.version)) return fail("bad --version: " + arg);
        break;
      case OPT_PASSWORD:
        ApplyField(&base, "password", arg);
        break;
      case OPT_PRODUCT:
        if (arg.size() > PRODUCT_ID_SIZE) return fail("--product-id longer than 22 bytes");
        product = arg;
        break;
      case OPT_SET: {
        size_t colon = arg.find(':');
        if (colon == std::string::npos || !ParseNumber(arg.substr(0, colon), 0, 249, &number)) {
          return fail("bad --set (K:FIELD=VALUE): " + arg);
        }
        overrides.emplace_back(number, arg.substr(colon + 1));
        break;
      }
      case OPT_BIND: {
        uint8_t ip[4];
        if (!ParseIpv4(arg, ip)) return fail("bad --bind: " + arg);
        options->bind_address = arg;
        break;
      }
      case OPT_PORT:
        if (!ParseNumber(arg, 1, 65535, &number)) return fail("bad --port: " + arg);
        options->port = static_cast<uint16_t>(number);
        break;
      case OPT_REPLY:
        if (arg != "unicast" && arg != "broadcast") return fail("bad --reply: " + arg);
        options->broadcast_replies = arg == "broadcast";
        break;
      case OPT_REPLY_PORT:
        if (!ParseNumber(arg, 1, 65535, &number)) return fail("bad --reply-port: " + arg);
        options->reply_port = static_cast<uint16_t>(number);
        break;
      case OPT_DELAY:
        if (!ParseNumber(arg, 0, 600000, &number)) return fail("bad --delay: " + arg);
        options->delay_ms = static_cast<int>(number);
        break;
      case OPT_SPREAD:
        if (!ParseNumber(arg, 0, 600000, &number)) return fail("bad --spread: " + arg);
        options->spread_ms = static_cast<int>(number);
        break;
      case OPT_LOSS:
        if (!ParseRate(arg, &options->request_loss)) return fail("bad --loss: " + arg);
        break;
      case OPT_REPLY_LOSS:
        if (!ParseRate(arg, &options->reply_loss)) return fail("bad --reply-loss: " + arg);
        break;
      case OPT_DUPLICATE:
        if (!ParseRate(arg, &options->duplicate)) return fail("bad --duplicate: " + arg);
        break;
      case OPT_SEED: {
        char* end = nullptr;
        options->seed = std::strtoull(arg.c_str(), &end, 0);
        if (arg.empty() || *end != '\0') return fail("bad --seed: " + arg);
        break;
      }
      case OPT_LOG:
        options->log_path = arg;
        break;
      case OPT_STATE_DIR:
        options->state_dir = arg;
        break;
      case OPT_LAN:
        options->lan = true;
        break;
      case OPT_READ_CARD_ERROR:
        base.behaviour.read_card_error = arg;
        break;
      case ':':
        return fail(std::string("missing value for ") + argv[optind - 1]);
      default:
        return fail(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind]);

  std::memset(options->product_id, 0, PRODUCT_ID_SIZE);
  std::memcpy(options->product_id, product.data(), product.size());

  options->devices.clear();
  for (long k = 0; k < device_count; ++k) {
    DeviceSetup device = base;
    device.identity.mac[NET_MAC_SIZE - 1] = static_cast<uint8_t>(base.identity.mac[NET_MAC_SIZE - 1] + k);
    device.identity.token[NET_TOKEN_SIZE - 1] =
        static_cast<uint8_t>(base.identity.token[NET_TOKEN_SIZE - 1] + k);
    device.identity.uid[SEARCH_UID_SIZE - 1] =
        static_cast<uint8_t>(base.identity.uid[SEARCH_UID_SIZE - 1] + k);
    device.identity.ip[3] = static_cast<uint8_t>(base.identity.ip[3] + k);
    device.identity.alias = LimitAlias(ToDeviceText(k == 0 ? alias : alias + "-" + std::to_string(k)));
    options->devices.push_back(device);
  }
  for (const auto& [index, assignment] : overrides) {
    if (index >= device_count) return fail("--set for a device that does not exist: " + assignment);
    size_t equals = assignment.find('=');
    if (equals == std::string::npos ||
        !ApplyField(&options->devices[static_cast<size_t>(index)], assignment.substr(0, equals),
                    assignment.substr(equals + 1))) {
      return fail("bad --set: " + assignment);
    }
  }
  return 0;
}

}  // namespace emulator
