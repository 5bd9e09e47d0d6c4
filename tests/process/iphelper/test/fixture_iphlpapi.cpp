// Fixture IP Helper libraries for the listing under Wine, one per variant:
//   FIXTURE_FULL           all six entry points, fixed tables
//   FIXTURE_NO_TCP6_OWNER  as FULL, without GetOwnerModuleFromTcp6Entry
//   FIXTURE_UDP4_FAILS     as FULL, but the IPv4 UDP table answers 87
//   FIXTURE_BIG_TCP        300 IPv4 TCP listeners, more than 4096 bytes

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr DWORD insufficientBuffer = 122;

void putU32(BYTE* p, DWORD v) { std::memcpy(p, &v, 4); }
void putPort(BYTE* p, unsigned port) {
  p[0] = static_cast<BYTE>(port >> 8);
  p[1] = static_cast<BYTE>(port);
}

// Fills the table when it fits, else asks for its size.
template <class Fill>
DWORD answer(PVOID table, PDWORD size, DWORD rows, DWORD rowSize, Fill fill) {
  const DWORD needed = 4 + rows * rowSize;
  if (table == nullptr || *size < needed) {
    *size = needed;
    return insufficientBuffer;
  }
  auto* b = static_cast<BYTE*>(table);
  std::memset(b, 0, needed);
  putU32(b, rows);
  fill(b + 4);
  return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    GetExtendedTcpTable(PVOID table, PDWORD size, BOOL, ULONG af, int, ULONG) {
#ifdef FIXTURE_BIG_TCP
  if (af != AF_INET) return answer(table, size, 0, 56, [](BYTE*) {});
  return answer(table, size, 300, 24, [](BYTE* rows) {
    for (std::size_t i = 0; i < 300; ++i) {
      BYTE* row = rows + i * 24;
      putU32(row, 2);
      row[4] = 10, row[6] = static_cast<BYTE>(i / 256), row[7] = static_cast<BYTE>(i % 256);
      putPort(row + 8, static_cast<unsigned>(i + 1));
      putU32(row + 20, 7);
    }
  });
#else
  if (af == AF_INET) {
    return answer(table, size, 2, 24, [](BYTE* rows) {
      const BYTE established[24] = {5,   0,  0,   0, 192,  0,    2,    10,   0x04, 0x06, 0, 0,
                                    198, 51, 100, 7, 0x01, 0xbb, 0xaa, 0xbb, 0x80, 0x02, 0, 0};
      std::memcpy(rows, established, 24);
      BYTE* listener = rows + 24;
      putU32(listener, 2);
      putPort(listener + 8, 445);
      listener[12] = 10, listener[16] = 0x12;  // remote fields a listener ignores
      putU32(listener + 20, 4);
    });
  }
  return answer(table, size, 2, 56, [](BYTE* rows) {
    const BYTE local[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                            0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d};
    const BYTE remote[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(rows, local, 16);
    putU32(rows + 16, 7);
    putPort(rows + 20, 139);
    std::memcpy(rows + 24, remote, 16);
    putPort(rows + 44, 1030);
    putU32(rows + 48, 5);
    putU32(rows + 52, 640);
    BYTE* listener = rows + 56;
    putPort(listener + 20, 445);
    putU32(listener + 48, 2);
    putU32(listener + 52, 4);
  });
#endif
}

__declspec(dllexport) DWORD WINAPI
    GetExtendedUdpTable(PVOID table, PDWORD size, BOOL, ULONG af, int, ULONG) {
#ifdef FIXTURE_BIG_TCP
  return answer(table, size, 0, af == AF_INET ? 12 : 28, [](BYTE*) {});
#else
#ifdef FIXTURE_UDP4_FAILS
  if (af == AF_INET) return ERROR_INVALID_PARAMETER;
#endif
  if (af == AF_INET) {
    return answer(table, size, 1, 12, [](BYTE* row) {
      row[0] = 127, row[3] = 1;
      putPort(row + 4, 53);
    });
  }
  return answer(table, size, 1, 28, [](BYTE* row) {
    row[15] = 1;
    putPort(row + 20, 546);
    putU32(row + 24, 0xFFFFFFFF);
  });
#endif
}

__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromTcpEntry(PVOID, int, PVOID, PDWORD) {
  return ERROR_NOT_SUPPORTED;
}
#ifndef FIXTURE_NO_TCP6_OWNER
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromTcp6Entry(PVOID, int, PVOID, PDWORD) {
  return ERROR_NOT_SUPPORTED;
}
#endif
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromUdpEntry(PVOID, int, PVOID, PDWORD) {
  return ERROR_NOT_SUPPORTED;
}
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromUdp6Entry(PVOID, int, PVOID, PDWORD) {
  return ERROR_NOT_SUPPORTED;
}

}  // extern "C"
