// Decoding and entry texts at 100,000 entries.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "process/iphelper/internal.h"

namespace {

using namespace iphelper;

constexpr std::uint32_t rows = 100000;

std::vector<std::uint8_t> tcpTable() {
  std::vector<std::uint8_t> buffer(4 + rows * iphelperTcpRow::size);
  std::memcpy(buffer.data(), &rows, 4);
  for (std::uint32_t i = 0; i < rows; ++i) {
    std::uint8_t* row = buffer.data() + 4 + i * iphelperTcpRow::size;
    row[iphelperTcpRow::state] = i % 10 == 0 ? 2 : 5;
    row[iphelperTcpRow::localAddr] = 127;
    row[iphelperTcpRow::localAddr + 3] = 1;
    row[iphelperTcpRow::localPort] = static_cast<std::uint8_t>(i >> 8);
    row[iphelperTcpRow::localPort + 1] = static_cast<std::uint8_t>(i);
    row[iphelperTcpRow::remoteAddr] = 127;
    row[iphelperTcpRow::remoteAddr + 3] = 1;
    row[iphelperTcpRow::remotePort] = 0x9c;
    std::memcpy(row + iphelperTcpRow::owningPid, &i, 4);
  }
  return buffer;
}

void decodeTcp4(benchmark::State& state) {
  const auto buffer = tcpTable();
  for (auto _ : state) benchmark::DoNotOptimize(decodeTable(TCP, IPv4, buffer));
  state.SetItemsProcessed(state.iterations() * rows);  // per row
}
BENCHMARK(decodeTcp4)->Unit(benchmark::kMillisecond);

void entryText(benchmark::State& state) {
  const auto tables = decodeTable(TCP, IPv4, tcpTable());
  for (auto _ : state) {
    for (const auto& entry : tables.connections) benchmark::DoNotOptimize(entry.String());
    for (const auto& entry : tables.listeners) benchmark::DoNotOptimize(entry.String());
  }
  state.SetItemsProcessed(state.iterations() * rows);  // per entry
}
BENCHMARK(entryText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
