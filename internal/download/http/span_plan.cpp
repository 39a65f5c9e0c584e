/*
 * Deals out the missing bytes of a split download among connections. Take turns an open span into
 * a piece or cuts the tail off a running one; Claim and Wrote then move that piece forward, and
 * GiveBack reopens its unwritten rest. Unrecorded and Recorded track written bytes separately from
 * the fetching. Pieces are never erased, so a pieceID stays a valid index.
 */
#include "internal/download/http/span_plan.h"

#include <algorithm>

namespace loomcrest::download {

namespace {

bool shorter(const byteSpan& a, const byteSpan& b) { return a.end - a.first < b.end - b.first; }

// The middle of [first, end), rounded down to kSpanAlign past first.
int64_t alignedMid(int64_t first, int64_t end) { return first + (end - first) / 2 / kSpanAlign * kSpanAlign; }

}  // namespace

void spanPlan::SplitOpen(int k) {
  while (static_cast<int>(open_.size()) < k) {
    auto largest = std::max_element(open_.begin(), open_.end(), shorter);
    // From 2 MiB up, each half keeps at least kMinSegment even after alignedMid rounds down.
    if (largest == open_.end() || largest->end - largest->first < 2 * kMinSegment) {
      return;
    }
    const int64_t mid = alignedMid(largest->first, largest->end);
    const byteSpan tail{mid, largest->end};
    largest->end = mid;
    open_.push_back(tail);
  }
}

pieceID spanPlan::add(int64_t first, int64_t end) {
  pieces_.push_back(piece{first, first, first, end, true});
  return pieces_.size() - 1;
}

pieceID spanPlan::Running(int64_t first, int64_t end) { return add(first, end); }

std::optional<spanClaim> spanPlan::Take(bool ranges_ok) {
  if (!open_.empty()) {
    auto it = std::max_element(open_.begin(), open_.end(), shorter);
    const byteSpan s = *it;
    open_.erase(it);
    return spanClaim{add(s.first, s.end), std::nullopt, s.first, s.end};
  }
  std::optional<pieceID> victim;
  for (pieceID id = 0; id < pieces_.size(); ++id) {
    const piece& p = pieces_[id];
    if (p.live && (!victim || p.end - p.claimed > pieces_[*victim].end - pieces_[*victim].claimed)) {
      victim = id;
    }
  }
  if (!victim || pieces_[*victim].end - pieces_[*victim].claimed < 2 * kMinSegment) {
    return std::nullopt;
  }
  piece& v = pieces_[*victim];
  // With claimed at 4 MiB and end at 10 MiB, mid is 7 MiB and the claim covers [7, 10) MiB.
  const int64_t mid = alignedMid(v.claimed, v.end);
  // Nothing is cut yet, so a second Take may offer the same tail; CommitSteal settles who gets it.
  if (!ranges_ok) {
    return spanClaim{std::nullopt, victim, mid, v.end};
  }
  const int64_t end = v.end;
  v.end = mid;
  return spanClaim{add(mid, end), std::nullopt, mid, end};
}

std::optional<pieceID> spanPlan::CommitSteal(const spanClaim& c) {
  piece& v = pieces_.at(*c.victim);
  // A changed end means the tail was cut or given back meanwhile; claimed may equal c.first, since
  // it is an exclusive bound.
  if (!v.live || v.end != c.end || v.claimed > c.first) {
    return std::nullopt;
  }
  v.end = c.first;
  return add(c.first, c.end);
}

void spanPlan::GiveBack(pieceID id) {
  piece& p = pieces_.at(id);
  p.live = false;
  // Counted from pos, so bytes claimed but never written are fetched again.
  if (p.pos < p.end) {
    open_.push_back({p.pos, p.end});
    p.end = p.pos;
  }
}

int64_t spanPlan::Claim(pieceID id, int64_t n) {
  piece& p = pieces_.at(id);
  // end may have shrunk since the read was started, so k can be less than n.
  const int64_t k = std::min(n, p.end - p.pos);
  p.claimed = p.pos + k;
  return k;
}

bool spanPlan::Wrote(pieceID id, int64_t k) {
  piece& p = pieces_.at(id);
  p.pos += k;
  if (p.pos < p.end) {
    return false;
  }
  p.live = false;
  return true;
}

std::vector<std::pair<pieceID, int64_t>> spanPlan::Unrecorded() const {
  std::vector<std::pair<pieceID, int64_t>> fresh;
  // Ended pieces count too: their last bytes may still be unrecorded.
  for (pieceID id = 0; id < pieces_.size(); ++id) {
    if (pieces_[id].pos > pieces_[id].recorded) {
      fresh.emplace_back(id, pieces_[id].pos);
    }
  }
  return fresh;
}

byteSpan spanPlan::Recorded(pieceID id, int64_t pos) {
  piece& p = pieces_.at(id);
  const byteSpan s{p.recorded, pos};
  p.recorded = pos;
  return s;
}

int64_t spanPlan::Left() const {
  int64_t left = 0;
  for (const byteSpan& s : open_) {
    left += s.end - s.first;
  }
  for (const piece& p : pieces_) {
    if (p.live) {
      left += p.end - p.claimed;
    }
  }
  return left;
}

}  // namespace loomcrest::download
