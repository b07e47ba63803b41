// SPDX-License-Identifier: GPL-3.0-or-later
// watch --metrics scraped by a real Prometheus server (Debian's), started here with a configuration
// written here, the shipped alert rules, and its storage in a scratch folder; everything inside the
// test's own network namespace. Through Prometheus' HTTP API: three devices up; one stopped goes to 0
// and its alert is pending; back to 1, and the watcher says `back`; aliases that try everything
// (quotes, backslashes, a line feed, bidi controls, bytes that are not GB18030) come out of
// Prometheus' own parser as the watcher meant them. Every wait polls for its condition; the deadline
// is a guard against a hang only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "base/printable_text.h"
#include "tests/cli/cli_runner.h"
#include "tests/cli/http_exchange.h"
#include "tests/support/netns_guard.h"
#include "tests/support/read_file.h"

namespace {

using clitest::Mac;
using clitest::Stopped;
using nlohmann::json;

constexpr int METRICS_PORT = 9840;
constexpr int PROMETHEUS_PORT = 9090;
constexpr auto PATIENCE = std::chrono::seconds(90);

// Quotes, a backslash, a line feed, a right-to-left override and an isolate: text in GB18030.
const std::string HOSTILE_ALIAS = "q\"b\\s\n\u202e\u2066x";
// Bytes that are not GB18030 (0xff, a lone 0x80) around a quote, a backslash and a line feed.
const std::string RAW_ALIAS_HEX = "ff22805c0a";
const std::string RAW_ALIAS = "\xff\"\x80\\\n";

// A program of the test's own (Prometheus), its output in a file; ended when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(126);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execvp(pointers[0], pointers.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

using testsupport::ReadFile;

class WatchPrometheusTest : public clitest::CliTest {
 protected:
  // Prometheus with a configuration of the test's: a scrape of the watcher every second, rules
  // evaluated every second.
  void StartPrometheus() {
    const std::string rules = std::string(std::getenv("TORVEXA_SOURCE_DIR")) +
                              "/packaging/monitoring/torvexa-readers.rules.yml";
    const std::string config = WriteFile("prometheus.yml",
                                         "global:\n"
                                         "  scrape_interval: 1s\n"
                                         "  evaluation_interval: 1s\n"
                                         "rule_files:\n"
                                         "  - " + rules + "\n"
                                         "scrape_configs:\n"
                                         "  - job_name: torvexa\n"
                                         "    static_configs:\n"
                                         "      - targets: ['127.0.0.1:" + std::to_string(METRICS_PORT) + "']\n");
    prometheus_log_ = Path("prometheus.log");
    prometheus_ = std::make_unique<Child>(
        std::vector<std::string>{"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + Path("data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(PROMETHEUS_PORT)},
        prometheus_log_);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return prometheus_->running() && clitest::HttpGet(PROMETHEUS_PORT, "/-/ready").status == 200; }, PATIENCE))
        << "Prometheus did not become ready (is Debian's package prometheus installed?):\n" << ReadFile(prometheus_log_);
  }

  // The API's answer, its data; null when Prometheus did not answer with success.
  json Api(const std::string& path) {
    const clitest::HttpReply reply = clitest::HttpGet(PROMETHEUS_PORT, path);
    const json answer = json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !answer.is_object() || answer.value("status", "") != "success") return nullptr;
    return answer["data"];
  }
  // An instant query: each series' labels and value.
  std::vector<std::pair<json, std::string>> Query(const std::string& query) {
    std::vector<std::pair<json, std::string>> series;
    const json data = Api("/api/v1/query?query=" + UrlEncoded(query));
    if (data.is_null()) return series;
    for (const json& item : data["result"]) series.emplace_back(item["metric"], item["value"][1].get<std::string>());
    return series;
  }
  // The value of `metric` for one device, "" while there is none.
  std::string DeviceValue(const std::string& metric, const std::string& mac) {
    for (const auto& [labels, value] : Query(metric + "{mac=\"" + mac + "\"}")) return value;
    return "";
  }
  // The alert of that name for one device, as the API lists it; null while there is none.
  json DeviceAlert(const std::string& name, const std::string& mac) {
    const json alerts = Api("/api/v1/alerts");
    if (alerts.is_null()) return nullptr;
    for (const json& alert : alerts["alerts"]) {
      if (alert["labels"].value("alertname", "") == name && alert["labels"].value("mac", "") == mac) return alert;
    }
    return nullptr;
  }

  std::unique_ptr<Child> prometheus_;
  std::string prometheus_log_;
};

TEST_F(WatchPrometheusTest, PrometheusSeesDevicesUpDownAndBackWithTheirAliasesIntactAndTheAlertPending) {
  StartDevices({"--devices", "2", "--set", "0:alias=" + HOSTILE_ALIAS, "--set", "1:alias-hex=" + RAW_ALIAS_HEX});
  testsupport::EmulatorProcess loner;
  // The loner reports the second device's address: the two clash.
  ASSERT_TRUE(loner.Start({"--mac", Mac(2), "--ip", "10.77.0.3", "--password", clitest::PASSWORD},
                          network().options().device_namespace))
      << loner.error();
  clitest::CliProcess watch({"--json", "watch", "--metrics", "127.0.0.1:" + std::to_string(METRICS_PORT)});
  ASSERT_FALSE(watch.WaitForLine([](const std::string& line) { return line.find(Mac(2)) != std::string::npos; }).empty())
      << watch.err_so_far();
  StartPrometheus();

  // Three devices up, as Prometheus reads them.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto series = Query("torvexa_device_up == 1");
        return series.size() == 3;
      },
      PATIENCE))
      << ReadFile(prometheus_log_);

  // The clash's alert, pending (it fires after a minute), names the address the two report.
  json clash;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return !(clash = DeviceAlert("TorvexaReaderAddressClash", Mac(2))).is_null(); }, PATIENCE))
      << ReadFile(prometheus_log_);
  EXPECT_EQ(clash["state"], "pending");
  EXPECT_EQ(clash["labels"]["ip"], "10.77.0.3");
  EXPECT_EQ(clash["annotations"]["summary"], "Reader " + Mac(2) + " shares its IP address 10.77.0.3");
  // Its partner's in the same evaluation; none for the device with an address of its own.
  EXPECT_EQ(DeviceAlert("TorvexaReaderAddressClash", Mac(1))["labels"]["ip"], "10.77.0.3");
  EXPECT_TRUE(DeviceAlert("TorvexaReaderAddressClash", Mac(0)).is_null());

  // The aliases as Prometheus' parser read them: the hostile one exactly, the bytes as the text
  // \xHH that stands for them (valid UTF-8).
  std::map<std::string, std::string> aliases;
  for (const auto& [labels, value] : Query("torvexa_device_info")) {
    aliases[labels["mac"].get<std::string>()] = labels["alias"].get<std::string>();
    EXPECT_EQ(value, "1");
  }
  EXPECT_EQ(aliases[Mac(0)], HOSTILE_ALIAS) << PrintableText(aliases[Mac(0)]);
  EXPECT_EQ(aliases[Mac(1)], ValidUtf8Text(RAW_ALIAS)) << PrintableText(aliases[Mac(1)]);
  EXPECT_EQ(aliases[Mac(1)], "\\xff\"\\x80\\\n");
  // And the scrape itself passes Prometheus' checker.
  const std::string scraped = clitest::HttpGet(METRICS_PORT, "/metrics").body;
  const std::string metrics_file = WriteFile("scraped.prom", scraped);
  std::string checked;
  EXPECT_EQ(testsupport::RunProgram({"sh", "-c", "promtool check metrics < " + metrics_file}, &checked), 0) << checked;
  EXPECT_EQ(checked, "");

  // One device stops answering: 0, and the alert pending (it fires after 2 minutes).
  {
    const Stopped stopped(loner.pid());
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return DeviceValue("torvexa_device_up", Mac(2)) == "0"; }, PATIENCE));
    const double seen_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    // A figure, not a check: three missed searches of one second, and a scrape of one second.
    std::printf("torvexa_device_up of the stopped device was 0 in Prometheus %.1f s after it stopped\n", seen_after);
    EXPECT_EQ(DeviceValue("torvexa_device_up", Mac(0)), "1");
    json pending;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !(pending = DeviceAlert("TorvexaReaderDown", Mac(2))).is_null(); }, PATIENCE));
    EXPECT_EQ(pending["state"], "pending");
    EXPECT_EQ(pending["labels"]["severity"], "critical");
  }

  // Back: 1 again, and the watcher said so.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return DeviceValue("torvexa_device_up", Mac(2)) == "1"; }, PATIENCE));
  const std::string back = watch.WaitForLine([](const std::string& line) {
    const json event = json::parse(line, nullptr, false);
    return event.is_object() && event.value("event", "") == "back" && event.value("mac", "") == Mac(2);
  });
  EXPECT_FALSE(back.empty()) << watch.out_so_far();
  watch.Signal(SIGTERM);
  const clitest::CliRun run = watch.Wait();
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
