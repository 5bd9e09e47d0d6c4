// One handle queried from many threads at once, and New made on several
// threads at once, against the live system. Meant for the ThreadSanitizer
// build, and a check of every table's shape in any build.

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/iphelper.h>
#include "tests/process/iphelper/entry_texts.h"

namespace iphelper {
namespace {

TEST(Concurrency, OneHandleQueriedByThirtyTwoThreads) {
  // Not a structured binding: a lambda captures it (clang 14 cannot).
  const Opened opened = New();
  ASSERT_FALSE(opened.err) << opened.err.text();
  const IPHelper* iph = opened.iph.get();
  constexpr int threads = 32, calls = 200;
  const std::regex entry(testing::entryPattern);
  std::atomic<int> failures{0};
  std::atomic<int> queries{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        constexpr std::pair<std::uint8_t, std::uint8_t> tables[] = {
            {TCP, IPv4}, {TCP, IPv6}, {UDP, IPv4}, {UDP, IPv6}};
        for (int i = 0; i < calls; ++i) {
          const auto [protocol, version] = tables[(t + i) % 4];
          const auto [connections, listeners, qerr] = iph->GetTables(protocol, version);
          ++queries;
          if (qerr || (protocol == UDP && !connections.empty())) ++failures;
          // A sample of the texts: checking each with a regex would be the slow part.
          if (!listeners.empty() && !std::regex_match(listeners.front().String(), entry))
            ++failures;
          if (!connections.empty() && !std::regex_match(connections.back().String(), entry))
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(queries, threads * calls);
  EXPECT_EQ(failures, 0);
}

TEST(Concurrency, NewOnSeveralThreadsAtOnce) {
  constexpr int threads = 8;
  std::vector<Opened> opened(threads);
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) workers.emplace_back([&opened, t] { opened[t] = New(); });
  }
  for (const auto& [iph, err] : opened) {
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(iph->GetTables(TCP, IPv4).err);
  }
  EXPECT_NE(opened[0].iph, opened[1].iph);
}

}  // namespace
}  // namespace iphelper
