/*
 * Converts one iterator record into SocketStatistics, without keeping any state. numbersOf picks
 * the queues by the record's kind and state; only a full TCP socket that is not listening goes on
 * through infoOf, whose rebuilt tcp_info is handed as bytes to parseTcpInfo. The tick length from
 * usecsPerTick scales the chrono times, and its 0 means unknown, on which numbersOf withdraws
 * those times.
 */
#include "platform/linux/bpf/record_numbers.h"

#include <linux/tcp.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace iphelper::platform::bpf {
namespace {

using Record = abi::StatisticsRecord;

constexpr std::uint64_t usecPerSec = 1000000;

// The struct tcp_info that tcp_get_info() fills of a full socket that does
// not listen, in the fields that parseTcpInfo reads.
tcp_info infoOf(const iphelper_numbers_record& r, std::uint32_t usecsPerTick) {
  tcp_info info{};
  info.tcpi_snd_mss = r.mss_cache;
  info.tcpi_snd_cwnd = r.snd_cwnd;
  // The kernel keeps the smoothed round trip times 8 and its deviation times 4: an srtt_us of
  // 80000 is 10000 microseconds.
  info.tcpi_rtt = r.srtt_us >> 3;
  info.tcpi_rttvar = r.mdev_us >> 2;
  info.tcpi_total_retrans = r.total_retrans;
  info.tcpi_bytes_acked = r.bytes_acked;
  info.tcpi_bytes_received = r.bytes_received;
  // Sequence numbers wrap, so the difference is taken unsigned and then read as signed: write_seq
  // 5 with snd_nxt 0xfffffffb gives 10, and a negative result becomes 0.
  info.tcpi_notsent_bytes =
      static_cast<std::uint32_t>(std::max(0, static_cast<int>(r.write_seq - r.snd_nxt)));
  // tcp_get_info_chrono_stats: each chrono's ticks, the running one's to now.
  std::uint64_t stats[4] = {}, total = 0;
  // Slot 0 stands for no running chrono and stays zero. With 4000 microseconds a tick, 5 stored
  // ticks and 2 elapsed on the running chrono make 28000. The busy time is the sum of all three,
  // the limited times included.
  for (unsigned i = 1; i < 4; ++i) {
    stats[i] = r.chrono_stat[i - 1];
    if (i == r.chrono_type) stats[i] += r.chrono_elapsed;
    stats[i] *= usecsPerTick;
    total += stats[i];
  }
  info.tcpi_busy_time = total;
  info.tcpi_rwnd_limited = stats[2];
  info.tcpi_sndbuf_limited = stats[3];
  info.tcpi_segs_out = r.segs_out;
  info.tcpi_segs_in = r.segs_in;
  info.tcpi_min_rtt = r.min_rtt;
  // tcp_compute_delivery_rate.
  if (r.rate_delivered != 0 && r.rate_interval_us != 0) {
    // Widened before multiplying, as 1000 packets of 1460 bytes times a million is far past 32
    // bits; over 10000 microseconds that is 146000000 bytes a second.
    info.tcpi_delivery_rate =
        std::uint64_t{r.rate_delivered} * r.mss_cache * usecPerSec / r.rate_interval_us;
  }
  info.tcpi_snd_wnd = r.snd_wnd;
  return info;
}

}  // namespace

std::uint32_t usecsPerTick(long resolutionNs) noexcept {
  constexpr long nsPerSec = 1000000000;
  if (resolutionNs <= 0 || resolutionNs > nsPerSec) return 0;
  // Rounded to the nearest, since the tick length was itself rounded: 976563 ns would truncate to
  // 1023 but gives 1024 here, hence 976 microseconds.
  const long hz = (nsPerSec + resolutionNs / 2) / resolutionNs;
  if (hz <= 0 || static_cast<std::uint64_t>(hz) > usecPerSec) return 0;
  return static_cast<std::uint32_t>(usecPerSec / static_cast<std::uint64_t>(hz));
}

kernel::SocketStatistics numbersOf(const iphelper_numbers_record& r, std::uint32_t usecsPerTick) {
  kernel::SocketStatistics out;
  const std::uint8_t state = r.socket.state;
  switch (r.kind) {
    // The kernel's count of write memory starts at one, so an idle socket's 1 must show as an
    // empty queue.
    case IPHELPER_UDP:
      // udp_rqueue_get and sk_wmem_alloc_get, as ints in the message's u32s.
      kernel::setQueues(state, r.rmem_alloc - r.forward_deficit, r.wmem_alloc - 1, out);
      break;
    case IPHELPER_MINI_TCP: kernel::setQueues(state, 0, 0, out); break;
    case IPHELPER_FULL_TCP: {
      // A listener's two queue numbers carry its accept backlog and the limit of it, not bytes.
      if (state == kernel::tcpListen) {
        kernel::setQueues(state, r.ack_backlog, r.max_ack_backlog, out);
        break;
      }
      const auto received =
          static_cast<std::uint32_t>(std::max(0, static_cast<int>(r.rcv_nxt - r.copied_seq)));
      kernel::setQueues(state, received, r.write_seq - r.snd_una, out);
      const tcp_info info = infoOf(r, usecsPerTick);
      std::uint8_t bytes[sizeof info];
      std::memcpy(bytes, &info, sizeof info);
      kernel::parseTcpInfo(std::span<const std::uint8_t>(bytes, sizeof bytes), state, out);
      // Has to follow the parse, which sets these from times multiplied by 0: left in place, they
      // would read as measured zeros.
      if (usecsPerTick == 0) {
        for (const auto n :
             {Record::busyTime, Record::receiveWindowLimitedTime, Record::sendBufferLimitedTime})
          out.clear(n);
      }
      break;
    }
    default: break;  // a kind this build does not know: no numbers
  }
  return out;
}

}  // namespace iphelper::platform::bpf
