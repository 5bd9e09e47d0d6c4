/*
 * Reads a socket table again after a first dump that may have skipped sockets, and hands over
 * those not shown before. Each read is kept as a list of identities and compared with the read
 * before it. The search ends when two reads in a row hold the same sockets, a read fails, or the
 * batch sizes run out.
 */
#include "platform/linux/skip_search.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "platform/linux/socket_source.h"

namespace iphelper::platform::kernel {

// Without an inode, state is part of the identity: the same connection in another state counts as
// another socket.
SocketIdentity identityOf(const SocketRecord& s) {
  SocketIdentity id;
  id.inode = s.inode;
  if (s.inode != 0) return id;  // an inode names one socket for as long as it is open
  id.family = s.family;
  id.state = s.state;
  id.localPort = s.localPort;
  id.remotePort = s.remotePort;
  id.local = s.local;
  id.remote = s.remote;
  return id;
}

void ReadSockets::add(const SocketRecord& s) {
  ids_.push_back(identityOf(s));
  if (s.state != tcpListen) ++notListening_;
  sorted_ = false;
}

void ReadSockets::clear() { *this = {}; }

// Belongs after the last add, since it judges the count that add keeps.
void ReadSockets::finish(const DumpResult& result, std::uint8_t protocol) {
  resumed_ = result.resumed || (protocol == IPPROTO_TCP && notListening_ > establishedRun);
}

void ReadSockets::sort() {
  if (sorted_) return;
  std::sort(ids_.begin(), ids_.end());
  sorted_ = true;
}

bool ReadSockets::sameSockets(ReadSockets& other) {
  // A quiet table comes in the same order every time: no sorting then.
  if (ids_ == other.ids_) return true;
  // From here on neither list is in arrival order, and sorted_ tells searchSkipped so.
  sort();
  other.sort();
  return ids_ == other.ids_;
}

// The search is binary, so sort() or merge() must come first.
bool ReadSockets::contains(const SocketIdentity& id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

void ReadSockets::merge(std::vector<SocketIdentity> more) {
  sort();
  std::sort(more.begin(), more.end());
  const auto middle = static_cast<std::ptrdiff_t>(ids_.size());
  ids_.insert(ids_.end(), more.begin(), more.end());
  std::inplace_merge(ids_.begin(), ids_.begin() + middle, ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

int searchSkipped(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                  ReadSockets& first, const std::function<void(const SocketRecord&)>& add) {
  if (!first.mayHaveSkipped()) return 0;
  ReadSockets shown;  // every socket handed over so far, made at the first read that differs
  bool shownMade = false;
  ReadSockets previous;
  ReadSockets* before = &first;
  int reads = 0;
  for (const std::size_t batchBytes : rereadBatchBytes) {
    ReadSockets now;
    SocketRecords differing;  // this read's sockets from where it stopped following the one before
    std::size_t at = 0;
    // Only a list in arrival order can be followed; after a sorted one, every socket goes to
    // differing and is looked up in shown.
    bool following = !before->sorted_;
    const DumpResult result =
        source.dumpInBatches(family, protocol, batchBytes, [&](const SocketRecord& s) {
          now.add(s);
          // With A B C before and A X B C now, X, B and C go to differing; shown then filters out
          // B and C.
          if (following && at < before->ids_.size() && before->ids_[at] == now.ids_.back()) {
            ++at;
            return;
          }
          following = false;
          differing.push_back(s);
        });
    ++reads;
    if (result.error != 0) break;
    if (!differing.empty()) {
      if (!shownMade) {
        shown.ids_ = first.ids_;
        shown.sort();
        shownMade = true;
      }
      std::vector<SocketIdentity> found;
      for (const auto& s : differing) {
        const SocketIdentity id = identityOf(s);
        // shown grows only after this loop, so found catches a socket that came twice in this
        // read.
        if (shown.contains(id) || std::find(found.begin(), found.end(), id) != found.end()) {
          continue;
        }
        found.push_back(id);
        add(s);
      }
      shown.merge(std::move(found));
    }
    if (now.sameSockets(*before)) break;
    previous = std::move(now);
    before = &previous;
  }
  return reads;
}

}  // namespace iphelper::platform::kernel
