// SPDX-License-Identifier: GPL-3.0-or-later
// Single SM4 blocks, whole seals and whole opens, each beside the same work through OpenSSL.
// Prints the usual table, then throughput and the ratio of each pair (ours / OpenSSL).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/seal.h"
#include "openssl_reference.h"

namespace {

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const char kPassword[] = "bench-password";

NetPacket SamplePacket() {
  NetPacket packet;
  for (size_t i = 0; i < NET_PACKET_SIZE; ++i)
    reinterpret_cast<uint8_t*>(&packet)[i] = static_cast<uint8_t>(i * 29 + 7);
  return packet;
}

void PasswordSource(uint8_t source[PASSWORD_BUFFER_SIZE]) {
  std::memset(source, 0, PASSWORD_BUFFER_SIZE);
  std::memcpy(source, kPassword, sizeof(kPassword) - 1);
}

// Each block is encrypted in place, so every call waits for the previous one: latency, as
// when sealing a chain.
void BM_Sm4EncryptBlock(benchmark::State& state) {
  uint32_t rk[SM4_ROUNDS];
  Sm4SetKey(kKey, rk);
  uint8_t block[16] = {};
  for (auto _ : state) {
    Sm4EncryptBlock(block, block, rk);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpensslSm4EcbBlock(benchmark::State& state) {
  OpensslSealer openssl;
  openssl.SetEcbKey(kKey);
  uint8_t block[16] = {};
  for (auto _ : state) {
    openssl.EncryptBlockKeyed(block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// Key derived from the password for every packet, as the program does.
void BM_SealPacket(benchmark::State& state) {
  PasswordBuffer password;
  password.Store(kPassword, sizeof(kPassword) - 1);
  NetPacket packet = SamplePacket();
  for (auto _ : state) {
    SealPacket(&packet, &password);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpensslSeal(benchmark::State& state) {
  uint8_t source[PASSWORD_BUFFER_SIZE];
  PasswordSource(source);
  OpensslSealer openssl;
  NetPacket packet = SamplePacket();
  for (auto _ : state) {
    openssl.Seal(reinterpret_cast<uint8_t*>(&packet), source);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenPacket(benchmark::State& state) {
  PasswordBuffer password;
  password.Store(kPassword, sizeof(kPassword) - 1);
  NetPacket sealed = SamplePacket();
  SealPacket(&sealed, &password);
  NetPacket packet;
  int failures = 0;
  for (auto _ : state) {
    packet = sealed;
    failures += OpenPacket(&packet, &password) != 0;
    benchmark::DoNotOptimize(packet);
  }
  if (failures != 0) state.SkipWithError("a sealed packet failed to open");
  state.SetItemsProcessed(state.iterations());
}

void BM_OpensslOpen(benchmark::State& state) {
  uint8_t source[PASSWORD_BUFFER_SIZE];
  PasswordSource(source);
  OpensslSealer openssl;
  NetPacket sealed = SamplePacket();
  openssl.Seal(reinterpret_cast<uint8_t*>(&sealed), source);
  NetPacket packet;
  int failures = 0;
  for (auto _ : state) {
    packet = sealed;
    failures += openssl.Open(reinterpret_cast<uint8_t*>(&packet), source) != 0;
    benchmark::DoNotOptimize(packet);
  }
  if (failures != 0) state.SkipWithError("a sealed packet failed to open");
  state.SetItemsProcessed(state.iterations());
}

double Fastest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Other jobs on a shared machine only ever slow a repetition down, so the summary compares
// the fastest of several repetitions of each side.
#define TORVEXA_BENCH(function)                                              \
  BENCHMARK(function)->Repetitions(10)->ReportAggregatesOnly(true)->ComputeStatistics( \
      "min", Fastest)

TORVEXA_BENCH(BM_Sm4EncryptBlock);
TORVEXA_BENCH(BM_OpensslSm4EcbBlock);
TORVEXA_BENCH(BM_SealPacket);
TORVEXA_BENCH(BM_OpensslSeal);
TORVEXA_BENCH(BM_OpenPacket);
TORVEXA_BENCH(BM_OpensslOpen);

// Console output as usual, plus the CPU time per item of every benchmark for the summary: the
// "min" aggregate when there is one, else the best single run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.run_name.function_name;
      // CPU time: other people's jobs on this machine inflate the wall clock of both sides.
      const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "min") fastest_[name] = seconds;
      } else if (best_.count(name) == 0 || seconds < best_[name]) {
        best_[name] = seconds;
      }
    }
  }

  void PrintSummary() const {
    std::printf("\n%-24s %16s   %-24s %16s   %s\n", "ours", "per second", "OpenSSL", "per second",
                "ratio (target)");
    Pair("BM_Sm4EncryptBlock", "BM_OpensslSm4EcbBlock", "1.0");
    Pair("BM_SealPacket", "BM_OpensslSeal", "1.3");
    Pair("BM_OpenPacket", "BM_OpensslOpen", nullptr);
  }

 private:
  double Seconds(const std::string& name) const {
    auto it = fastest_.find(name);
    if (it != fastest_.end()) return it->second;
    it = best_.find(name);
    return it != best_.end() ? it->second : 0.0;
  }

  void Pair(const char* ours, const char* theirs, const char* target) const {
    const double a = Seconds(ours);
    const double b = Seconds(theirs);
    if (a <= 0.0 || b <= 0.0) {
      std::printf("%-24s not run together with %s\n", ours, theirs);
      return;
    }
    std::printf("%-24s %16.0f   %-24s %16.0f   %.2fx", ours, 1.0 / a, theirs, 1.0 / b, b / a);
    if (target != nullptr) std::printf(" (>= %s)", target);
    std::printf("\n");
  }

  std::map<std::string, double> fastest_;
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
