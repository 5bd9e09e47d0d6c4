// Which way the Linux library's calls take: the choice of a table's way and
// of when to load as tables of numbers, then the library over a stand-in for
// the kernel with a stand-in for the loaded ways (the kernel iterators): a
// one-shot caller never loads, a caller that asks again loads beside its
// calls and takes the loaded ways once loaded, and a load or a loaded way
// that fails sends this call and every later one the library's own way,
// with the same answer.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/kernel/network_namespace.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/way_choice.h"
#include "platform/linux/library/way_loading.h"
#include "process/iphelper/internal.h"
#include "tests/platform/linux/base/fake_source.h"
#include "tests/process/iphelper/entry_texts.h"

namespace iphelper::platform::library {
namespace {

using base::OwnerMap;
using fakes::socket4;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::tcpEstablished;
using kernel::tcpListen;

using Texts = std::vector<std::string>;

// A TCP table of `rows` rows in `buckets`, read last by netlink with
// `readsPerRow` reads of each row, where the iterators serve.
TableFacts tcp(std::uint32_t rows, std::uint32_t buckets, std::uint64_t readsPerRow) {
  TableFacts f;
  f.iteratorsServe = true;
  f.tcp = true;
  f.rowsKnown = true;
  f.rows = rows;
  f.netlinkRows = rows;
  f.netlinkSocketsRead = rows * readsPerRow;
  f.buckets = buckets;
  return f;
}

TEST(WayChoice, IteratorsOfUdpWhereverTheyServeOfTcpWhereTheirWalkCostsLessThanNetlinksReads) {
  const auto with = [](TableFacts f, const std::function<void(TableFacts&)>& change) {
    change(f);
    return f;
  };
  const TableFacts large = tcp(5000, 262144, 2);
  const struct {
    const char* name;
    TableFacts facts;
    TableWay way;
  } cases[] = {
      {"not loaded, or the kernel does not qualify",
       with(large, [](TableFacts& f) { f.iteratorsServe = false; }), TableWay::netlink},
      {"not serving, now",
       with(large,
            [](TableFacts& f) {
              f.iteratorsServe = false;
              f.always = true;
            }),
       TableWay::netlink},
      {"now: wherever they serve", with(tcp(0, 262144, 1), [](TableFacts& f) { f.always = true; }),
       TableWay::iterators},
      {"UDP, nothing known", with(TableFacts{}, [](TableFacts& f) { f.iteratorsServe = true; }),
       TableWay::iterators},
      {"UDP, a large table", with(large, [](TableFacts& f) { f.tcp = false; }),
       TableWay::iterators},
      {"TCP, nothing known of the table", with(large, [](TableFacts& f) { f.rowsKnown = false; }),
       TableWay::netlink},
      {"TCP, buckets unknown", with(large, [](TableFacts& f) { f.buckets = 0; }),
       TableWay::netlink},
      {"TCP, no netlink read known", with(large, [](TableFacts& f) { f.netlinkRows = 0; }),
       TableWay::netlink},
      {"TCP, empty", tcp(0, 262144, 1), TableWay::netlink},
      {"TCP, one datagram's sockets", tcp(200, 262144, 1), TableWay::netlink},
      {"TCP, 15,000 in one read each (no read behind)", tcp(15000, 262144, 1), TableWay::netlink},
      // 9 ns * 262,144 + 360 ns * rows against 500 ns * 2 * rows: equal at 3,686.
      {"TCP, quiet, with the read behind, below the crossover", tcp(3600, 262144, 2),
       TableWay::netlink},
      {"TCP, quiet, with the read behind, above it", tcp(3800, 262144, 2), TableWay::iterators},
      {"TCP, searched again twice: sooner (1,439)", tcp(1500, 262144, 4), TableWay::iterators},
      {"TCP, last read by netlink at another size: reads per row scaled",
       with(tcp(1000, 262144, 4), [](TableFacts& f) { f.rows = 10000; }), TableWay::iterators},
      {"TCP, a table that shrank since its netlink read",
       with(tcp(10000, 262144, 2), [](TableFacts& f) { f.rows = 100; }), TableWay::netlink},
      // With each socket's numbers: 9 ns * 262,144 + 460 ns * rows against
      // 640 ns * 2 * rows: equal at 2,877, where the same table without them
      // stays with netlink.
      {"TCP with numbers, quiet, below their crossover",
       with(tcp(2800, 262144, 2), [](TableFacts& f) { f.statistics = true; }), TableWay::netlink},
      {"TCP with numbers, quiet, above it",
       with(tcp(3000, 262144, 2), [](TableFacts& f) { f.statistics = true; }), TableWay::iterators},
      {"TCP without numbers at that size", tcp(3000, 262144, 2), TableWay::netlink},
      {"TCP, a small table of its own", tcp(20, 64, 1), TableWay::iterators},
      {"TCP, most rows and buckets", tcp(UINT32_MAX, UINT32_MAX, 5), TableWay::iterators},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tableWay(c.facts), c.way);
  }
}

TEST(WayChoice, TheLoadStartsAtTheFirstAskAgainNotAtTheRetryOfA122) {
  enum Step { ask, tooSmall, served };  // served: a retry answered with the kept table
  const struct {
    const char* name;
    std::vector<std::pair<Step, std::size_t>> steps;
    std::vector<bool> again;  // of each ask
  } cases[] = {
      {"a listing: each table once",
       {{ask, 0}, {ask, 3}, {ask, 6}, {ask, 7}},
       {false, false, false, false}},
      {"a listing of large tables: each retried after 122 with the table kept",
       {{ask, 0}, {tooSmall, 0}, {served, 0}, {ask, 3}, {tooSmall, 3}, {served, 3}},
       {false, false}},
      {"a retry that comes late and reads again",
       {{ask, 0}, {tooSmall, 0}, {ask, 0}, {ask, 3}, {tooSmall, 3}, {ask, 3}},
       {false, false, false, false}},
      {"a poller whose every round is sized first: each round after the first asks again",
       {{ask, 0}, {tooSmall, 0}, {served, 0}, {ask, 0}, {tooSmall, 0}, {served, 0}, {ask, 0}},
       {false, true, true}},
      {"a second 122 and its retry",
       {{ask, 0}, {tooSmall, 0}, {ask, 0}, {tooSmall, 0}, {ask, 0}},
       {false, false, false}},
      {"a second round", {{ask, 0}, {ask, 3}, {ask, 0}}, {false, false, true}},
      {"a second round after a retry",
       {{ask, 0}, {tooSmall, 0}, {ask, 0}, {ask, 0}},
       {false, false, true}},
      {"listeners, then connections of one table", {{ask, 1}, {ask, 2}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asks asks;
    std::vector<bool> again;
    for (const auto& [step, table] : c.steps) {
      if (step == ask) again.push_back(asks.again(table));
      if (step == tooSmall) asks.answeredTooSmall(table);
      if (step == served) asks.retried(table);
    }
    EXPECT_EQ(again, c.again);
  }
}

TEST(WayChoice, TheEnvironmentSaysWhen) {
  EXPECT_EQ(loadWhen(nullptr), LoadWhen::again);
  EXPECT_EQ(loadWhen(""), LoadWhen::again);
  EXPECT_EQ(loadWhen("auto"), LoadWhen::again);
  EXPECT_EQ(loadWhen("never"), LoadWhen::never);
  EXPECT_EQ(loadWhen("now"), LoadWhen::now);
  EXPECT_EQ(loadWhen("NOW"), LoadWhen::again);
}

TEST(WayChoice, BucketsFromTheirText) {
  const struct {
    const char* text;
    std::uint32_t buckets;
  } cases[] = {{"262144\n", 262144}, {"-262144\n", 262144}, {"64", 64},  {"", 0},     {"-", 0},
               {"12x\n", 0},         {"4294967296\n", 0},   {" 5\n", 0}, {"5\n\n", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kernel::parseBuckets(c.text), c.buckets);
  }
}

// Loaded ways that a test steers: the reader hands over `sockets` and then
// fails with `readError` where it is set; the finder names `ownerPid` for
// every inode, or fails with `findError`.
struct LoadedReader final : read::TableReader {
  SocketRecords sockets;
  int readError = 0;
  mutable fakes::Calls calls;
  read::ReadEnd read(const read::Table& table, const std::function<void(const SocketRecord&)>& add,
                     const std::function<void()>& restart) const override {
    ++calls;
    for (const auto& s : sockets) {
      if (s.family == table.family) add(s);
    }
    if (readError == 0) return {};
    restart();
    return {readError, true};
  }
};

struct LoadedFinder final : owners::OwnerFinder {
  std::uint32_t ownerPid = 0;
  int findError = 0;
  mutable fakes::Calls calls;
  struct Search final : owners::OwnerSearch {
    const LoadedFinder& finder;
    explicit Search(const LoadedFinder& f) : finder(f) {}
    void tableOwned() noexcept override {}
    owners::FoundOwners finish(std::span<const std::uint32_t> inodes) override {
      if (finder.findError != 0) return {nullptr, false, finder.findError, true};
      OwnerMap::Holders holders;
      for (const std::uint32_t inode : inodes) holders.push_back({inode, finder.ownerPid, 0});
      return {std::make_shared<const OwnerMap>(std::move(holders))};
    }
  };
  std::unique_ptr<owners::OwnerSearch> begin(owners::OwnedTable,
                                             std::shared_ptr<const OwnerMap>) const override {
    ++calls;
    return std::make_unique<Search>(*this);
  }
};

// A loader of the two, or of an error; held at its start until let go
// where `held` is set.
struct Loader final : WayLoader {
  const LoadedReader* reader = nullptr;
  const LoadedFinder* finder = nullptr;
  bool tcp = true, udp = true, owners = true;
  const char* refusal = nullptr;
  bool held = false;
  mutable fakes::Calls loads;
  mutable std::mutex mu;
  mutable std::condition_variable letGo;
  mutable bool started = false;

  LoadedWays load() const noexcept override {
    ++loads;
    {
      std::unique_lock lock(mu);
      started = true;
      letGo.notify_all();
      letGo.wait(lock, [this] { return !held; });
    }
    LoadedWays ways;
    if (refusal != nullptr) {
      ways.err = Error(refusal);
      return ways;
    }
    ways.reader = reader;
    ways.finder = finder;
    ways.tcpTables = tcp;
    ways.udpTables = udp;
    ways.owners = owners;
    return ways;
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    letGo.notify_all();
  }
  void waitForStart() const {
    std::unique_lock lock(mu);
    letGo.wait(lock, [this] { return started; });
  }
};

constexpr std::uint32_t holderPid = 4242, loadedPid = 5151;

// A library over a stand-in whose table holds one listener and one
// connection, each held by holderPid, with the loaded ways of `loader`.
class LibraryWays : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.dumped = {socket4(22, tcpListen, 501), socket4(40000, tcpEstablished, 502, 22)};
    fake.holders = {{501, holderPid, 3}, {502, holderPid, 4}};
    reader.sockets = fake.dumped;
    finder.ownerPid = loadedPid;
    loader.reader = &reader;
    loader.finder = &finder;
  }
  void make(LoadWhen when) {
    library = std::make_unique<KernelLibrary>(
        fake, [this] { return now; }, Ways{}, LoadPolicy{&loader, when});
  }
  void TearDown() override {
    loader.release();
    library.reset();
  }

  // A TCP table of IPv4 as the module asks for it: 4096 bytes, then what the
  // library asks for.
  Texts tcp4() {
    std::vector<std::uint8_t> buffer(4096);
    for (int call = 0; call < 3; ++call) {
      auto size = static_cast<std::uint32_t>(buffer.size());
      const std::uint32_t code =
          library->tcpTable(buffer.data(), &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0);
      if (code == abi::errorInsufficientBuffer) {
        buffer.resize(size);
        continue;
      }
      EXPECT_EQ(code, abi::errorSuccess);
      return testing::texts(decodeTable(TCP, IPv4, buffer));
    }
    return {"(too small)"};
  }
  // Once with a buffer too small for the table, as a caller that sizes it first.
  Texts tcp4SizedFirst() {
    std::uint32_t size = 0;
    EXPECT_EQ(library->tcpTable(nullptr, &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
              abi::errorInsufficientBuffer);
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(library->tcpTable(buffer.data(), &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
              abi::errorSuccess);
    return testing::texts(decodeTable(TCP, IPv4, buffer));
  }
  void udp4() {
    std::uint32_t size = 4096;
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(library->udpTable(buffer.data(), &size, 0, abi::afInet, abi::udpTableOwnerPid, 0),
              abi::errorSuccess);
  }
  static Texts netlinkAnswer(std::uint32_t pid = holderPid) {
    const std::string p = "PID=" + std::to_string(pid) + " ";
    return {p + "127.0.0.1:40000 <> 127.0.0.2:22", p + "127.0.0.1:22 <> <nil>:0"};
  }
  // The calls' ways so far: tables by iterators and by netlink, owners by
  // iterators and by the scan.
  std::vector<std::uint64_t> counts() {
    const WaysTaken t = library->waysTaken();
    return {t.tablesByIterators, t.tablesByNetlink, t.ownersByIterators, t.ownersByScan};
  }
  void waitForTheLoad() {
    loader.waitForStart();
    loader.release();
    // The load is over once its thread has published it.
    while (library->waysTaken().state == LoadState::loading) std::this_thread::yield();
  }

  fakes::FakeSource fake;
  LoadedReader reader;
  LoadedFinder finder;
  Loader loader;
  KernelLibrary::Clock::time_point now{};
  std::unique_ptr<KernelLibrary> library;
};

TEST_F(LibraryWays, AOneShotCallerNeverLoads) {
  make(LoadWhen::again);
  // A listing: each of the four tables once, the large ones sized first.
  EXPECT_EQ(tcp4SizedFirst(), netlinkAnswer());
  std::uint32_t size = 0;
  EXPECT_EQ(library->tcpTable(nullptr, &size, 0, abi::afInet6, abi::tcpTableOwnerPidAll, 0),
            abi::errorInsufficientBuffer);
  udp4();
  EXPECT_EQ(loader.loads, 0);
  EXPECT_EQ(library->waysTaken().state, LoadState::notLoaded);
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{0, 3, 0, 3}));
}

TEST_F(LibraryWays, ACallerThatAsksAgainLoadsBesideItsCallsAndTakesTheWaysOnceLoaded) {
  make(LoadWhen::again);
  loader.held = true;
  EXPECT_EQ(tcp4(), netlinkAnswer());
  EXPECT_EQ(loader.loads, 0);
  // The second round starts the load and does not wait for it.
  EXPECT_EQ(tcp4(), netlinkAnswer());
  loader.waitForStart();
  EXPECT_EQ(library->waysTaken().state, LoadState::loading);
  EXPECT_EQ(tcp4(), netlinkAnswer());
  EXPECT_EQ(reader.calls, 0);
  waitForTheLoad();
  const WaysTaken loaded = library->waysTaken();
  EXPECT_EQ(loaded.state, LoadState::loaded);
  EXPECT_TRUE(loaded.tcpTables && loaded.udpTables && loaded.owners);
  // Owners by the loaded finder wherever it serves; this small table in a
  // namespace of unknown buckets by netlink.
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{0, 4, 1, 3}));
  EXPECT_EQ(loader.loads, 1);
}

TEST_F(LibraryWays, ACallerWhoseEveryRoundIsSizedFirstLoadsAtItsSecondRound) {
  make(LoadWhen::again);
  // Held, so that the second round's retry cannot find the load over yet.
  loader.held = true;
  EXPECT_EQ(tcp4SizedFirst(), netlinkAnswer());
  EXPECT_EQ(loader.loads, 0);
  EXPECT_EQ(tcp4SizedFirst(), netlinkAnswer());
  waitForTheLoad();
  EXPECT_EQ(loader.loads, 1);
  EXPECT_EQ(tcp4SizedFirst(), netlinkAnswer(loadedPid));
}

TEST_F(LibraryWays, TheTablesWayFollowsTheLastReadOfTheTableInItsNamespace) {
  make(LoadWhen::again);
  fake.buckets =
      10;  // a table of its own so small that its walk costs less than two sockets' reads
  EXPECT_EQ(tcp4(), netlinkAnswer());
  EXPECT_EQ(tcp4(), netlinkAnswer());
  waitForTheLoad();
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(reader.calls, 1);
  // Another namespace, where nothing is known yet, and whose table is large.
  fake.networkId = 2;
  fake.buckets = 262144;
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(reader.calls, 1);
  // UDP's by the iterators at once.
  udp4();
  EXPECT_EQ(reader.calls, 2);
  // Back in the first, whose facts were kept.
  fake.networkId = 1;
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(reader.calls, 3);
}

TEST_F(LibraryWays, NowLoadsAtTheFirstCallAndTakesTheWaysWhereverTheyServe) {
  make(LoadWhen::now);
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 0, 1, 0}));
  EXPECT_EQ(loader.loads, 1);
}

TEST_F(LibraryWays, NeverLoadsNothing) {
  make(LoadWhen::never);
  for (int call = 0; call < 3; ++call) EXPECT_EQ(tcp4(), netlinkAnswer());
  EXPECT_EQ(loader.loads, 0);
  EXPECT_TRUE(library->waysTaken().off);
}

// Each failure: the call's answer is the library's own way's, whole, and so
// is every later call's, which no longer tries the loaded ways.
TEST_F(LibraryWays, AFailureSendsThisCallAndEveryLaterOneTheLibrarysOwnWay) {
  const struct {
    const char* name;
    const char* refusal;
    int readError, findError;
    bool servesTcp;
    const char* why;
    Texts answer;
  } cases[] = {
      {"the load refused",
       "kernel iterators: loading the programs: Operation not permitted",
       0,
       0,
       true,
       "loading the programs: Operation not permitted",
       {}},
      {"a read that fails midway",
       nullptr,
       EPERM,
       0,
       true,
       "reading a table: Operation not permitted",
       {}},
      {"a walk of the owners that fails",
       nullptr,
       0,
       EMFILE,
       true,
       "finding owners: Too many open files",
       {}},
      {"tables that do not qualify: owners alone", nullptr, 0, 0, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.scans = {};
    reader.calls = {};
    finder.calls = {};
    reader.readError = c.readError;
    finder.findError = c.findError;
    loader.refusal = c.refusal;
    loader.tcp = c.servesTcp;
    // A read that fails hands over half a table first, none of which is in
    // the answer; one that does not reads the table as netlink does.
    reader.sockets = c.readError != 0 ? SocketRecords{socket4(9, tcpListen, 900)} : fake.dumped;
    make(LoadWhen::now);
    // A finder that serves this call serves it whatever the reader did.
    const bool ownersServe = c.findError == 0 && c.refusal == nullptr;
    EXPECT_EQ(tcp4(), netlinkAnswer(ownersServe ? loadedPid : holderPid));
    const WaysTaken taken = library->waysTaken();
    const bool refused = *c.why != '\0';
    EXPECT_EQ(taken.why, c.why);
    EXPECT_EQ(taken.state, refused ? LoadState::refused : LoadState::loaded);
    const int readerCalls = reader.calls, finderCalls = finder.calls;
    EXPECT_EQ(tcp4(), netlinkAnswer(refused ? holderPid : loadedPid));
    if (refused) {
      EXPECT_EQ(reader.calls, readerCalls);
      EXPECT_EQ(finder.calls, finderCalls);
      const WaysTaken later = library->waysTaken();
      EXPECT_EQ(later.tablesByNetlink, taken.tablesByNetlink + 1);
      EXPECT_EQ(later.ownersByScan, taken.ownersByScan + 1);
    }
    EXPECT_EQ(loader.loads, 1);
    library.reset();
    loader.loads = {};
    loader.started = false;
  }
}

TEST_F(LibraryWays, TheRecordOfTheWays) {
  make(LoadWhen::now);
  fake.buckets = 64;
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  const WaysTaken taken = library->waysTaken();
  EXPECT_EQ(taken.tablesByIterators, 1u);
  EXPECT_EQ(taken.ownersByIterators, 1u);
  // The system library's record: the export answers for it, and refuses a
  // record too small.
  std::vector<std::uint8_t> record(abi::WaysRecord::size);
  EXPECT_EQ(IphelperWaysTaken(record.data(), abi::WaysRecord::size - 1),
            abi::errorInvalidParameter);
  EXPECT_EQ(IphelperWaysTaken(nullptr, abi::WaysRecord::size), abi::errorInvalidParameter);
  EXPECT_EQ(IphelperWaysTaken(record.data(), abi::WaysRecord::size), abi::errorSuccess);
  auto [iph, err] = iphelper::New();
  ASSERT_FALSE(err) << err.text();
  const iphelper::Ways ways = iph->WaysTaken();
  EXPECT_FALSE(ways.err) << ways.err.text();
}

TEST_F(LibraryWays, AChildOfAForkAfterTheLoadStartsAfreshAndAnswersTheSame) {
  make(LoadWhen::now);
  EXPECT_EQ(tcp4(), netlinkAnswer(loadedPid));
  const pid_t child = fork();
  if (child == 0) {
    // The parent's record is none of the child's; its calls load anew.
    const WaysTaken fresh = library->waysTaken();
    bool same = tcp4() == netlinkAnswer(loadedPid);
    const WaysTaken after = library->waysTaken();
    _exit(same && fresh.tablesByIterators == 0 && after.tablesByIterators == 1 && loader.loads == 2
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(library->waysTaken().tablesByIterators, 1u);
}

TEST_F(LibraryWays, ALibraryThatEndsDuringItsLoadWaitsForIt) {
  make(LoadWhen::again);
  loader.held = true;
  EXPECT_EQ(tcp4(), netlinkAnswer());
  EXPECT_EQ(tcp4(), netlinkAnswer());
  loader.waitForStart();
  std::thread releaser([this] { loader.release(); });
  library.reset();  // returns once the load is over
  releaser.join();
  EXPECT_EQ(loader.loads, 1);
}

}  // namespace
}  // namespace iphelper::platform::library
