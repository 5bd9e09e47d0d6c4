// Which iterators a kernel qualifies for: its release, a walk of its type
// information built here by hand, and the rule, each as a table of cases.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bpf/qualification.h"

namespace iphelper::platform::bpf {
namespace {

// Three stages of one decision are tested apart: parseRelease turns a release string into a
// version, probeBtf turns type information into BtfFacts, and qualify combines both with whether
// the programs loaded. The btf builder makes small images for the second stage, so that kernels of
// several ages and damaged input can be tried on any machine; one test also walks the running
// kernel's own types. The rule's cases use ready-made facts and so do not depend on the walk.
struct ReleaseCase {
  const char* release;
  std::optional<KernelVersion> version;
};

// Major and minor are both required, while a missing patch number is 0 and what follows the
// numbers is ignored: "6.17-rc1" is 6.17.0, but "7." is no version. The last case does not fit in
// 32 bits and must be refused, not wrapped into some small number.
constexpr ReleaseCase releaseCases[] = {
    {"7.3.0-fc-v793", KernelVersion{7, 3, 0}},
    {"6.1.0-18-amd64", KernelVersion{6, 1, 0}},
    {"6.12.48+deb13-amd64", KernelVersion{6, 12, 48}},
    {"5.15", KernelVersion{5, 15, 0}},
    {"6.17-rc1", KernelVersion{6, 17, 0}},
    {"4.19.0+", KernelVersion{4, 19, 0}},
    {"7.", std::nullopt},
    {"7", std::nullopt},
    {"", std::nullopt},
    {"linux-6.1", std::nullopt},
    {"99999999999.1", std::nullopt},
};

TEST(KernelRelease, ParsesTheVersionAtTheStart) {
  for (const auto& c : releaseCases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(parseRelease(c.release), c.version);
  }
}

// BTF by hand: a header, the types as words, then the strings.
struct BtfType {
  std::string name;
  std::uint32_t kind;
  // Has to agree with trailingWords, since a walk works out from the kind and this count where the
  // next type starts: three words for each member of a struct or union, two for each value of an
  // enum or parameter of a prototype.
  std::uint32_t members;
  std::size_t trailingWords;  // written as zeros
};

std::vector<std::uint8_t> btf(const std::vector<BtfType>& types, std::uint16_t magic = 0xeb9f) {
  std::vector<std::uint32_t> words;
  // Offset 0 of BTF's strings is the empty name, so the first real name starts at 1; after "int"
  // and its terminator the next starts at 5.
  std::string strings(1, '\0');
  for (const auto& t : types) {
    words.push_back(static_cast<std::uint32_t>(strings.size()));
    strings += t.name;
    strings += '\0';
    // The kind sits in the top byte and the member count in the low bits: a union of two members
    // is 0x05000002.
    words.push_back(t.kind << 24 | t.members);
    words.push_back(0);
    words.insert(words.end(), t.trailingWords, 0);
  }
  // Used twice in the header, as the length of the types and as the offset of the strings, because
  // both offsets count from the header's end.
  const auto typeBytes = static_cast<std::uint32_t>(words.size() * 4);
  // magic, version 1, no flags; the header's length; types at 0, strings after them.
  std::vector<std::uint32_t> header = {
      magic | 1u << 16, 24, 0, typeBytes, typeBytes, static_cast<std::uint32_t>(strings.size())};
  std::vector<std::uint8_t> bytes;
  for (const auto* part : {&header, &words}) {
    for (const std::uint32_t word : *part) {
      // Lowest byte first whatever the host's order, so the first word gives 9f eb 01 00: magic,
      // version, flags.
      for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  bytes.insert(bytes.end(), strings.begin(), strings.end());
  return bytes;
}

constexpr std::uint32_t intKind = 1, structKind = 4, unionKind = 5, enumKind = 6, funcKind = 12,
                        funcProtoKind = 13;

const BtfType tcpItem{"bpf_tcp_iter_batch_item", unionKind, 2, 6};
const BtfType udpItem{"bpf_udp_iter_batch_item", unionKind, 2, 6};
const BtfType filler{"sock", structKind, 3, 9};
const BtfType socketAlloc{"socket_alloc", structKind, 2, 6};
const BtfType anInt{"int", intKind, 0, 1};
const BtfType anEnum{"sk_state", enumKind, 2, 4};
const BtfType aProto{"", funcProtoKind, 1, 2};

struct BtfCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  BtfFacts facts;
};

TEST(KernelTypes, AWalkFindsTheBatchItemsOrSaysItCannotTell) {
  // Type IDs count from 1 in order of appearance, so socket_alloc, last of seven, has ID 7. The
  // types before it have trailing data of different lengths; a wrong step over one of them would
  // lose the rest.
  const auto whole = btf({anInt, filler, anEnum, aProto, tcpItem, udpItem, socketAlloc});
  auto truncated = whole;
  // The cut falls in the strings, 81 bytes here, while the header still gives their full length,
  // so the section runs past the end of the bytes.
  truncated.resize(truncated.size() - 40);
  const BtfCase cases[] = {
      {"both, and socket_alloc the seventh type", whole, {Probe::present, Probe::present, 7}},
      {"UDP's alone (6.16)",
       btf({socketAlloc, anInt, udpItem, filler}),
       {Probe::absent, Probe::present, 1}},
      {"neither (an older kernel)",
       btf({anInt, filler, anEnum}),
       {Probe::absent, Probe::absent, 0}},
      {"functions of those names are no such types",
       btf({{"bpf_tcp_iter_batch_item", funcKind, 0, 0}, {"socket_alloc", funcKind, 0, 0}}),
       {Probe::absent, Probe::absent, 0}},
      {"a kind this walk does not know", btf({anInt, {"x", 30, 0, 0}, tcpItem}), {}},
      {"the types cut short", truncated, {}},
      {"not BTF", btf({tcpItem}, 0x1234), {}},
      {"no bytes", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An expected {} is the default BtfFacts, cannotTell below. Kind 30 must give it although
    // tcpItem follows: the length of an unknown kind can't be known, so no later type can be
    // found. Absent is an answer only for a walk that reached the end.
    const BtfFacts facts = probeBtf(c.bytes);
    EXPECT_EQ(facts.tcpResumesByCookie, c.facts.tcpResumesByCookie);
    EXPECT_EQ(facts.udpResumesByCookie, c.facts.udpResumesByCookie);
    EXPECT_EQ(facts.socketAllocId, c.facts.socketAllocId);
  }
}

TEST(KernelTypes, TheRunningKernelsTypesWalkToTheEnd) {
  const int fd = ::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /sys/kernel/btf/vmlinux here";
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  const BtfFacts facts = probeBtf(bytes);
  // Present or absent depends on the kernel running the test, so only unknown, the sign of a walk
  // that gave up, is a failure.
  EXPECT_NE(facts.tcpResumesByCookie, Probe::unknown);
  EXPECT_NE(facts.udpResumesByCookie, Probe::unknown);
  EXPECT_NE(facts.socketAllocId, 0u);
}

struct RuleCase {
  const char* name;
  KernelFacts facts;
  bool loaded;
  // In the order owners, TCP tables, UDP tables.
  Qualification expected;
};

// The ID only has to be other than 0, which stands for a socket_alloc that was not found.
constexpr BtfFacts both{Probe::present, Probe::present, 4242};
constexpr BtfFacts noSocketAlloc{Probe::present, Probe::present, 0};
constexpr BtfFacts udpOnly{Probe::absent, Probe::present, 4242};
constexpr BtfFacts neither{Probe::absent, Probe::absent, 4242};
constexpr BtfFacts cannotTell{};

// What the types show goes before the version: 7.4 without the batch items gets no tables. The
// version decides where the probes are unknown, so 6.16 gets UDP's and 6.15 does not. TCP's tables
// need 7.2 or later as well, which 7.1.9 misses even with both items present.
constexpr RuleCase ruleCases[] = {
    {"not loaded", {{7, 3, 0}, both}, false, {false, false, false}},
    {"7.3: everything", {{7, 3, 0}, both}, true, {true, true, true}},
    {"7.2: everything", {{7, 2, 0}, both}, true, {true, true, true}},
    {"7.1: cookies, but no fix for TCP's request sockets",
     {{7, 1, 9}, both},
     true,
     {true, false, true}},
    {"6.17 with a backported fix still reads TCP the netlink way",
     {{6, 17, 5}, both},
     true,
     {true, false, true}},
    {"6.16: UDP resumes by cookie", {{6, 16, 0}, udpOnly}, true, {true, false, true}},
    {"6.12: owners alone", {{6, 12, 48}, neither}, true, {true, false, false}},
    {"6.1: owners alone", {{6, 1, 0}, neither}, true, {true, false, false}},
    {"7.4 without the types (a kernel built so) reads tables the netlink way",
     {{7, 4, 0}, neither},
     true,
     {true, false, false}},
    {"7.3 without socket_alloc: no inodes, so no tables",
     {{7, 3, 0}, noSocketAlloc},
     true,
     {true, false, false}},
    {"7.3, types not readable: owners alone", {{7, 3, 0}, cannotTell}, true, {true, false, false}},
    {"7.3, cookies not told apart, socket_alloc found: the version",
     {{7, 3, 0}, {Probe::unknown, Probe::unknown, 4242}},
     true,
     {true, true, true}},
    {"6.16, cookies not told apart: the version",
     {{6, 16, 0}, {Probe::unknown, Probe::unknown, 4242}},
     true,
     {true, false, true}},
    {"6.15, cookies not told apart: the version",
     {{6, 15, 0}, {Probe::unknown, Probe::unknown, 4242}},
     true,
     {true, false, false}},
};

TEST(IteratorRule, OwnersWhereLoadedTablesWhereTheyResumeByCookieAndTcpsIsFixed) {
  for (const auto& c : ruleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qualify(c.facts, c.loaded), c.expected);
  }
  // The minor number is compared before the patch: 5.10.200 stays below the 5.11.0 limit however
  // high its patch number.
  EXPECT_FALSE(mayLoad({5, 10, 200}));
  EXPECT_TRUE(mayLoad({5, 11, 0}));
}

}  // namespace
}  // namespace iphelper::platform::bpf
