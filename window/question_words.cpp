// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/question_words.h"

#include "base/printable_text.h"
#include "window/batch_words.h"

std::string DeviceWords(const DeviceRecord& device) {
  const std::string mac = DeviceMacText(device);
  if (device.alias.empty()) return mac;
  return "“" + PrintableText(device.alias) + "”（" + mac + "）";
}

std::string EmptyPasswordQuestion(std::size_t devices) {
  const std::string which = devices == 1 ? "这台设备" : "这 " + std::to_string(devices) + " 台设备";
  return "新密码为空：设置后，网络上任何人都能不用密码配置" + which + "。\n仍要设置空密码吗？";
}

std::string EmptyPageQuestion(const std::string& name) {
  return "页面文件 " + PrintableText(name) + " 是空的：写入后设备的网页将是空白。\n仍要写入吗？";
}

std::string OtherDeviceQuestion(const DeviceRecord& shown, const DeviceRecord& target) {
  return "表单中是 " + DeviceWords(shown) + " 的配置，选中的设备是 " + DeviceWords(target) +
         "。\n仍要把它写入 " + DeviceWords(target) + " 吗？";
}

std::string FormProblemsQuestion(const DeviceRecord& target, const std::vector<ConfigProblem>& problems,
                                 const DeviceRecord* devices, int count) {
  std::string text = "写入 " + DeviceWords(target) + " 之前：";
  for (const ConfigProblem& problem : problems) {
    std::string line = ConfigProblemWords(problem);
    if (problem.kind == ConfigProblem::ADDRESS_TAKEN) {
      // The device already at that address, by the name the table shows.
      for (int i = 0; i < count; ++i) {
        if (devices[i].mac != problem.other) continue;
        line = "设备IP " + Ipv4Text(problem.ip) + " 已被 " + DeviceWords(devices[i]) + " 使用";
        break;
      }
    }
    text += "\n· " + line;
  }
  return text + "\n仍要写入吗？";
}
