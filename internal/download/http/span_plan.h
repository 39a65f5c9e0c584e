// Which connection of a split download fetches which bytes (package-internal).
//
// The file's missing bytes are pieces, one per connection, plus open spans
// nobody fetches. A connection takes the largest open span, else half of the
// largest rest of a running piece. Plain logic without locks or I/O: the
// caller serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/download/partfile.h"

namespace loomcrest::download {

// No connection takes over less than this (half of a range twice as large).
inline constexpr int64_t kMinSegment = int64_t{1} << 20;
// Splits are rounded to this, so writes stay aligned to pages.
inline constexpr int64_t kSpanAlign = int64_t{64} << 10;

using pieceID = size_t;

// One connection's span: [recorded, pos) is written but not yet recorded,
// [pos, end) still to come. end shrinks when another connection takes the tail.
struct piece {
  int64_t recorded = 0;
  int64_t pos = 0;
  int64_t claimed = 0;  // pos plus the write in progress
  int64_t end = 0;
  bool live = true;
};

// A span to ask for: owned when own is set; else the tail of victim, taken
// only once the server has answered the range correctly (CommitSteal).
struct spanClaim {
  std::optional<pieceID> own;
  std::optional<pieceID> victim;
  int64_t first = 0;
  int64_t end = 0;
  friend bool operator==(const spanClaim&, const spanClaim&) = default;
};

class spanPlan {
 public:
  // open: the spans still to fetch.
  explicit spanPlan(std::vector<byteSpan> open) : open_(std::move(open)) {}

  // Cuts the largest open span in halves until there are k or none is
  // large enough.
  void SplitOpen(int k);
  // A piece for an answer already running over [first, end).
  pieceID Running(int64_t first, int64_t end);
  // The next span for a connection; ranges_ok: the server answered a range
  // correctly, so a running piece may be cut before its tail is asked for.
  std::optional<spanClaim> Take(bool ranges_ok);
  // The server answered a victim's tail correctly: it becomes a piece if the
  // victim has not reached it and still ends where it did.
  std::optional<pieceID> CommitSteal(const spanClaim& c);
  // Ends a piece; what it did not fetch is open for another connection.
  void GiveBack(pieceID id);

  // How many of n bytes read may go to the piece; they are claimed until Wrote.
  int64_t Claim(pieceID id, int64_t n);
  // k claimed bytes are written; true when the piece is finished (it is no
  // longer live then).
  bool Wrote(pieceID id, int64_t k);

  // Every piece with written bytes not yet recorded, with its position.
  [[nodiscard]] std::vector<std::pair<pieceID, int64_t>> Unrecorded() const;
  // The span [recorded, pos) of a piece is recorded; returns it.
  byteSpan Recorded(pieceID id, int64_t pos);

  // Bytes no connection has claimed yet: the open spans and the rests of live pieces.
  [[nodiscard]] int64_t Left() const;

  [[nodiscard]] const piece& At(pieceID id) const { return pieces_.at(id); }
  [[nodiscard]] const std::vector<byteSpan>& Open() const { return open_; }

 private:
  pieceID add(int64_t first, int64_t end);

  std::vector<piece> pieces_;
  std::vector<byteSpan> open_;
};

}  // namespace loomcrest::download
