/*
 * Turns a kernel's release string and raw BTF bytes into facts, and those facts into the choice of
 * iterators that may be read. parseRelease and probeBtf do not depend on each other; their results
 * meet in the KernelFacts that qualify takes, and nothing is kept between calls. BTF stores no
 * type ids, so the walk must step over each type in turn, and one type of unknown size voids all
 * it found. The id then stays 0, which by itself rules out both kinds of table and leaves the
 * owners.
 */
#include "platform/linux/bpf/qualification.h"

#include <cstring>

namespace iphelper::platform::bpf {
namespace {

// The number at the start of `text`, advancing past it; nullopt for none or
// one too large.
std::optional<unsigned> leadingNumber(std::string_view& text) {
  unsigned value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Tested before the multiplication, so the value cannot overflow: the largest number let
    // through is 1000009, while 1234567 is refused at its seventh digit.
    if (value > 100000) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// BTF's layout (include/uapi/linux/btf.h): a header, then types and strings
// at offsets from the header's end. Each type is 12 bytes and, after them, as
// many bytes more as its kind and count of members say.
constexpr std::uint16_t btfMagic = 0xeb9f;
constexpr std::size_t btfHeaderBytes = 24;
constexpr std::size_t btfTypeBytes = 12;
enum BtfKind : std::uint32_t {
  kindInt = 1,
  kindPtr,
  kindArray,
  kindStruct,
  kindUnion,
  kindEnum,
  kindFwd,
  kindTypedef,
  kindVolatile,
  kindConst,
  kindRestrict,
  kindFunc,
  kindFuncProto,
  kindVar,
  kindDatasec,
  kindFloat,
  kindDeclTag,
  kindTypeTag,
  kindEnum64,
};

// The bytes that follow a type of `kind` with `members`; nullopt for a kind
// this walk does not know.
std::optional<std::size_t> trailingBytes(std::uint32_t kind, std::uint32_t members) {
  // Pointer-like kinds keep all they have in the 12 bytes. Int, var, decl tag and array have a
  // fixed tail whatever `members` says; the others grow with it: a struct of 3 members is followed
  // by 36 bytes, an enum of 3 by 24.
  switch (kind) {
    case kindPtr:
    case kindFwd:
    case kindTypedef:
    case kindVolatile:
    case kindConst:
    case kindRestrict:
    case kindFunc:
    case kindFloat:
    case kindTypeTag: return 0;
    case kindInt:
    case kindVar:
    case kindDeclTag: return 4;
    case kindArray: return 12;
    case kindStruct:
    case kindUnion:
    case kindDatasec:
    case kindEnum64: return std::size_t{12} * members;
    case kindEnum:
    case kindFuncProto: return std::size_t{8} * members;
    default: return std::nullopt;
  }
}

// Copied rather than cast, since `at` need not be aligned. The caller makes sure that four bytes
// are there; they are read in the host's byte order.
std::uint32_t readU32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::optional<KernelVersion> parseRelease(std::string_view release) {
  KernelVersion version;
  const auto major = leadingNumber(release);
  if (!major || release.empty() || release.front() != '.') return std::nullopt;
  release.remove_prefix(1);
  const auto minor = leadingNumber(release);
  if (!minor) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  // The patch is optional and whatever follows the numbers is ignored: "6.16-rc1" gives 6.16.0,
  // which already counts as 6.16 in qualify's comparisons.
  if (!release.empty() && release.front() == '.') {
    release.remove_prefix(1);
    if (const auto patch = leadingNumber(release)) version.patch = *patch;
  }
  return version;
}

BtfFacts probeBtf(std::span<const std::uint8_t> bytes) {
  const BtfFacts unknown;
  if (bytes.size() < btfHeaderBytes) return unknown;
  std::uint16_t magic;
  std::memcpy(&magic, bytes.data(), sizeof magic);
  const std::uint32_t headerBytes = readU32(bytes.data() + 4);
  // The magic is compared in host order, so BTF of the other byte order is refused. A header
  // longer than 24 bytes is accepted, because the offsets count from its stated end.
  if (magic != btfMagic || headerBytes < btfHeaderBytes || headerBytes > bytes.size())
    return unknown;
  // Held in 64 bits so that the sum of two 32-bit fields cannot wrap round and pass the bounds
  // check below.
  const std::uint64_t typeOffset = readU32(bytes.data() + 8);
  const std::uint64_t typeBytes = readU32(bytes.data() + 12);
  const std::uint64_t stringOffset = readU32(bytes.data() + 16);
  const std::uint64_t stringBytes = readU32(bytes.data() + 20);
  const std::uint64_t body = bytes.size() - headerBytes;
  if (typeOffset + typeBytes > body || stringOffset + stringBytes > body) return unknown;
  const auto types = bytes.subspan(headerBytes + typeOffset, typeBytes);
  const auto strings = bytes.subspan(headerBytes + stringOffset, stringBytes);
  // A name's text, or empty where its offset runs past the strings or its end is missing.
  auto name = [&strings](std::uint32_t offset) -> std::string_view {
    if (offset >= strings.size()) return {};
    const auto* begin = reinterpret_cast<const char*>(strings.data() + offset);
    const void* end = std::memchr(begin, '\0', strings.size() - offset);
    return end == nullptr ? std::string_view()
                          : std::string_view(begin, static_cast<const char*>(end) - begin);
  };
  // Starts from absent, not unknown: only a walk that reaches the end returns these facts, and by
  // then a name not met is known to be missing. Every early exit returns `unknown` instead.
  BtfFacts facts{Probe::absent, Probe::absent, 0};
  // Type ids count from 1 (0 is void), in the order the types come.
  std::uint32_t id = 1;
  for (std::size_t at = 0; at < types.size(); ++id) {
    if (types.size() - at < btfTypeBytes) return unknown;
    const std::uint32_t nameOffset = readU32(types.data() + at);
    const std::uint32_t info = readU32(types.data() + at + 4);
    // The kind sits in bits 24 to 28 and the member count in the low 16. An info of 0x04000003 is
    // a struct (4) with 3 members, so 36 bytes trail it and the next type begins 48 bytes on.
    const std::uint32_t kind = (info >> 24) & 0x1f;
    const auto more = trailingBytes(kind, info & 0xffff);
    if (!more || types.size() - at - btfTypeBytes < *more) return unknown;
    // A forward declaration has a kind of its own and so does not count as the type being present.
    if (kind == kindUnion || kind == kindStruct) {
      const std::string_view typeName = name(nameOffset);
      if (typeName == "bpf_tcp_iter_batch_item") facts.tcpResumesByCookie = Probe::present;
      if (typeName == "bpf_udp_iter_batch_item") facts.udpResumesByCookie = Probe::present;
      if (kind == kindStruct && typeName == "socket_alloc") facts.socketAllocId = id;
    }
    at += btfTypeBytes + *more;
  }
  return facts;
}

Qualification qualify(const KernelFacts& facts, bool loaded) {
  if (!loaded) return {};
  const KernelVersion version = facts.version;
  // What the types say outweighs the version: a present item qualifies a kernel older than
  // `first`, and an absent one disqualifies a newer kernel.
  auto resumesByCookie = [version](Probe probe, KernelVersion first) {
    return probe == Probe::present || (probe == Probe::unknown && version >= first);
  };
  Qualification q;
  q.owners = true;
  const bool inodes = facts.btf.socketAllocId != 0;
  q.udpTables = inodes && resumesByCookie(facts.btf.udpResumesByCookie, firstUdpCookieKernel);
  // The 7.2 floor applies even when the probe says present: a 6.17 kernel that resumes by cookie
  // still gets no TCP tables, though it may get UDP's.
  q.tcpTables = inodes && resumesByCookie(facts.btf.tcpResumesByCookie, firstTcpCookieKernel) &&
                version >= firstTcpRequestFixKernel;
  return q;
}

}  // namespace iphelper::platform::bpf
