// Decoding and entry texts at 100,000 entries.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "process/iphelper/internal.h"
#include "tests/support/table_buffer.h"

namespace {

using namespace iphelper;

constexpr std::uint32_t rows = 100000;

// Every tenth row listens, giving 10,000 listeners and 90,000 connections. The cast keeps the low
// 16 bits of the row number, so ports repeat: row 65536 has port 0 again.
std::vector<std::uint8_t> tcpTable() {
  auto table = testing::TableBuffer::of<iphelperTcpRow>(rows);
  table.count(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    table.tcp4(i,
               static_cast<std::uint32_t>(i % 10 == 0 ? TcpState::Listen : TcpState::Established),
               {127, 0, 0, 1}, static_cast<std::uint16_t>(i), {127, 0, 0, 1}, 0x9c00, i);
  }
  return table.data();
}

// The table is built once before the loop, so only decoding is timed; DoNotOptimize keeps the
// unused result from being optimized away.
void decodeTcp4(benchmark::State& state) {
  const auto buffer = tcpTable();
  for (auto _ : state) benchmark::DoNotOptimize(decodeTable(TCP, IPv4, buffer));
  state.SetItemsProcessed(state.iterations() * rows);  // per row
}
BENCHMARK(decodeTcp4)->Unit(benchmark::kMillisecond);

// Decoding happens once, untimed. Both lists are walked, so that one iteration covers the
// listeners' texts as well as the connections'.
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
