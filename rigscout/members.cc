#include "members.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "peers.h"

namespace rigscout {

namespace {
std::string text(const discovery::Bytes& b) { return {b.begin(), b.end()}; }
}  // namespace

std::vector<Stream> streamsOf(std::vector<discovery::Discovered> peers,
                              const std::map<std::string, RunLog::Span>& arrivals) {
  std::vector<Stream> out;
  out.reserve(peers.size());
  for (auto& p : peers) {
    Stream s{std::move(p.Address), std::move(p.Payload)};
    if (auto it = arrivals.find(s.address); it != arrivals.end()) {
      s.first = it->second.first;
      s.last = it->second.last;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void Membership::leave(std::vector<Member>::iterator it, std::vector<Change>& changes) {
  changes.push_back({Change::leave, text(it->payload), it->address, {}});
  bytes_ -= it->payload.size();
  members_.erase(it);
}

std::vector<Membership::Change> Membership::Scan(const std::vector<discovery::Discovered>& peers) {
  std::vector<Stream> streams;
  streams.reserve(peers.size());
  // In list order, each still sending when the next began.
  for (size_t i = 0; i < peers.size(); ++i)
    streams.push_back({peers[i].Address, peers[i].Payload, i, std::numeric_limits<std::uint64_t>::max()});
  return Scan(std::move(streams));
}

std::vector<Membership::Change> Membership::Scan(std::vector<Stream> heard) {
  std::vector<Change> changes;
  // In the order first heard; a move is only ever to a later stream.
  std::stable_sort(heard.begin(), heard.end(), [](const Stream& a, const Stream& b) { return a.first < b.first; });
  std::map<std::string_view, size_t> at;
  for (size_t i = 0; i < heard.size(); ++i) at.emplace(heard[i].address, i);

  // Members heard again at their address with their text; a member whose
  // address now sends another text is a node that left, and the text is
  // a new node there.
  std::vector<bool> taken(heard.size(), false);
  for (auto it = members_.begin(); it != members_.end();) {
    it->heard = false;
    auto h = at.find(it->address);
    if (h == at.end()) {
      ++it->missed;
      ++it;
    } else if (heard[h->second].payload == it->payload) {
      it->missed = 0;
      it->heard = true;
      it->last = heard[h->second].last;
      taken[h->second] = true;
      ++it;
    } else {
      const auto offset = it - members_.begin();
      leave(it, changes);
      it = members_.begin() + offset;
    }
  }

  for (size_t i = 0; i < heard.size(); ++i) {
    if (taken[i]) continue;
    const Stream& s = heard[i];
    // The node it is, moved: one with its text whose stream in this scan
    // ended before this one began (the latest such), else one this scan
    // missed. A member heard until after s began is another node.
    Member* moved = nullptr;
    for (Member& m : members_) {
      if (m.payload != s.payload) continue;
      if (m.heard) {
        if (m.last < s.first && (!moved || !moved->heard || moved->last < m.last)) moved = &m;
      } else if (!moved) {
        moved = &m;
      }
    }
    if (moved) {
      changes.push_back({Change::move, text(s.payload), s.address, moved->address});
      moved->address = s.address;
      moved->missed = 0;
      moved->heard = true;
      moved->last = s.last;
      continue;
    }
    // Full: the node missed longest makes room, if any was missed.
    while (leaveAfter_ != kNeverLeave &&
           (members_.size() >= kMaxMembers || bytes_ + s.payload.size() > kMaxMemberBytes)) {
      auto longest = std::max_element(members_.begin(), members_.end(),
                                      [](const Member& a, const Member& b) { return a.missed < b.missed; });
      if (longest == members_.end() || longest->missed == 0) break;
      leave(longest, changes);
    }
    if (members_.size() >= kMaxMembers || bytes_ + s.payload.size() > kMaxMemberBytes) {
      ++refused_;
      continue;
    }
    bytes_ += s.payload.size();
    members_.push_back({s.address, s.payload, 0, true, s.last});
    changes.push_back({Change::join, text(s.payload), s.address, {}});
  }

  for (auto it = members_.begin(); it != members_.end();) {
    if (it->missed >= leaveAfter_) {
      const auto offset = it - members_.begin();
      leave(it, changes);
      it = members_.begin() + offset;
    } else {
      ++it;
    }
  }
  return changes;
}

std::vector<discovery::Discovered> Membership::Nodes() const {
  std::vector<discovery::Discovered> out;
  out.reserve(members_.size());
  for (const Member& m : members_) out.push_back({m.address, m.payload});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Address < b.Address; });
  return out;
}

Netconfig Membership::Layout() const {
  std::vector<std::string> lines;
  return classify(Nodes(), lines);
}

}  // namespace rigscout
