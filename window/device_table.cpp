// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/device_table.h"

#include <glib.h>

#include "base/csv_text.h"
#include "base/printable_text.h"
#include "base/string_format.h"

std::string MarkupEscaped(const std::string& text) {
  // The length -1 means up to the first NUL byte. GLib allocates the result, so it is copied and
  // then freed with g_free.
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string DeviceTooltip(const DeviceRecord* devices, int index, const DevicePresence& state,
                          const std::vector<InterfaceAddress>& interfaces, std::int64_t now_us, std::time_t now) {
  const DeviceRecord& record = devices[index];
  std::string text;
  if (record.last_answer_us > 0) {
    const std::int64_t ago_s = now_us > record.last_answer_us ? (now_us - record.last_answer_us) / 1000000 : 0;
    const std::time_t at = now - static_cast<std::time_t>(ago_s);
    struct tm local {};
    localtime_r(&at, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    StringFormat(text, "上次应答：%s（%lld 秒前）", clock, static_cast<long long>(ago_s));
  }
  if (record.interface >= 0 && static_cast<size_t>(record.interface) < interfaces.size()) {
    const InterfaceAddress& item = interfaces[static_cast<size_t>(record.interface)];
    std::string line;
    if (item.any_address) {
      line = "网卡：任意";
    } else {
      StringFormat(line, "网卡：%s (%s)", item.name.c_str(), item.address.c_str());
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  for (int other : state.same_ip) {
    std::string line;
    StringFormat(line, "IP 与 %s 相同", DeviceMacText(devices[other]).c_str());
    text += (text.empty() ? "" : "\n") + line;
  }
  return MarkupEscaped(text);
}

std::string DevicePageUrl(const std::string& ip, int port) {
  // Port 80 is the HTTP default and can be left out.
  if (port < 0 || port == 80) return "http://" + ip + "/";
  return "http://" + ip + ":" + std::to_string(port) + "/";
}

std::string DeviceListCsv(const DeviceRecord* devices, int count) {
  std::string csv = std::string(UTF8_BYTE_ORDER_MARK) + CsvLine({"mac", "alias", "ip", "version"}, "\r\n");
  for (int i = 0; i < count; ++i) {
    const DeviceRecord& record = devices[i];
    const bool has_version = !(record.version[0] == 0xFF && record.version[1] == 0xFF);
    const bool alias_is_text = ValidUtf8Text(record.alias) == record.alias;
    csv += CsvLine({DeviceMacText(record), alias_is_text ? record.alias : std::string(), record.ip,
                    has_version ? DeviceVersionText(record) : ""},
                   "\r\n");
  }
  return csv;
}

std::string WindowTitle(const std::string& title, std::size_t not_listed, int rows) {
  if (not_listed == 0) return title;
  std::string text;
  StringFormat(text, "%s — 另有 %zu 台设备未列出（列表最多 %d 台）", title.c_str(), not_listed, rows);
  return text;
}
