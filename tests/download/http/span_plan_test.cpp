/*
 * Drives a spanPlan by hand, with no network or file, and checks which byte spans it hands out and
 * how many bytes it counts as left. The first test replays a table of scripted steps, each
 * standing for what a connection would do: take a span, claim and write bytes, give the piece back
 * or commit a steal. The other two follow a steal that comes too late and the recording of written
 * bytes. Piece ids matter throughout, because later steps name the piece that an earlier take or
 * running answer created.
 */
#include "internal/download/http/span_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loomcrest::download {
namespace {

constexpr int64_t M = int64_t{1} << 20;

// One step a connection takes against the plan.
struct event {
  // take asks with Take(true) and takeBeforeRanges with Take(false). In the table, the second form
  // yields a claim that names a victim but no piece of its own, so a commitSteal must follow
  // before the tail has an id.
  enum kind { take, takeBeforeRanges, wrote, giveBack, commitSteal } what;
  pieceID id = 0;     // wrote, giveBack
  int64_t bytes = 0;  // wrote
};

struct planCase {
  std::string name;
  std::vector<byteSpan> open;
  int split = 0;        // SplitOpen(split) when above 0
  int64_t running = 0;  // a running answer over [0, running) when above 0
  std::vector<event> events;
  // Holds one entry per take of either kind; nullopt means that the plan had nothing to give.
  std::vector<std::optional<spanClaim>> claims;  // what each take gives, in order
  std::vector<byteSpan> open_after;
  int64_t left_after = 0;
};

// (spans, connections, events) -> claims: splitting, taking, stealing, giving back.
TEST(SpanPlan, ClaimsFollowTheTable) {
  using E = event;
  // Sizes are chosen around the halving of a piece's unwritten rest. With 6 MiB of 10 written, the
  // rest is 6 to 10 MiB, so the thief gets 8 to 10 MiB; with 9 MiB written, the last 1 MiB is too
  // little to share. Left counts bytes not yet written, so taking a span alone doesn't lower it.
  const std::vector<planCase> cases = {
      {"split into four aligned halves",
       {{0, 64 * M}},
       4,
       0,
       {{E::take}, {E::take}, {E::take}, {E::take}, {E::take}},
       {spanClaim{0, std::nullopt, 0, 16 * M}, spanClaim{1, std::nullopt, 32 * M, 48 * M},
        spanClaim{2, std::nullopt, 16 * M, 32 * M}, spanClaim{3, std::nullopt, 48 * M, 64 * M},
        // the fifth takes half of the first piece's rest
        spanClaim{4, std::nullopt, 8 * M, 16 * M}},
       {},
       64 * M},
      {"no split below two segments",
       {{0, 2 * M - 1}},
       4,
       0,
       {{E::take}, {E::take}},
       {spanClaim{0, std::nullopt, 0, 2 * M - 1}, std::nullopt},
       {},
       2 * M - 1},
      {"gaps of a resume, largest first",
       {{0, M}, {5 * M, 9 * M}},
       0,
       0,
       {{E::take}, {E::take}},
       {spanClaim{0, std::nullopt, 5 * M, 9 * M}, spanClaim{1, std::nullopt, 0, M}},
       {},
       5 * M},
      {"a running answer's tail before ranges are known",
       {},
       0,
       10 * M,
       {{E::takeBeforeRanges}, {E::commitSteal}},
       {spanClaim{std::nullopt, 0, 5 * M, 10 * M}},
       {},
       10 * M},
      {"written bytes are not stolen",
       {},
       0,
       10 * M,
       {{E::wrote, 0, 6 * M}, {E::take}},
       {spanClaim{1, std::nullopt, 8 * M, 10 * M}},
       {},
       4 * M},
      {"too little left in any piece", {}, 0, 10 * M, {{E::wrote, 0, 9 * M}, {E::take}}, {std::nullopt}, {}, M},
      {"a piece given back is open again",
       {{0, 8 * M}},
       0,
       0,
       {{E::take}, {E::wrote, 0, 3 * M}, {E::giveBack, 0}, {E::take}},
       {spanClaim{0, std::nullopt, 0, 8 * M}, spanClaim{1, std::nullopt, 3 * M, 8 * M}},
       {},
       5 * M},
      {"a finished piece is not a victim",
       {{0, 4 * M}},
       0,
       0,
       {{E::take}, {E::wrote, 0, 4 * M}, {E::take}},
       {spanClaim{0, std::nullopt, 0, 4 * M}, std::nullopt},
       {},
       0},
  };
  for (const planCase& c : cases) {
    SCOPED_TRACE(c.name);
    spanPlan plan(c.open);
    if (c.split > 0) {
      plan.SplitOpen(c.split);
    }
    // The running answer is the first piece in a plan without open spans, which is why the events
    // of those cases address it as id 0.
    if (c.running > 0) {
      plan.Running(0, c.running);
    }
    std::vector<std::optional<spanClaim>> got;
    std::optional<spanClaim> last;
    for (const event& e : c.events) {
      switch (e.what) {
        case event::take:
        case event::takeBeforeRanges:
          last = plan.Take(e.what == event::take);
          got.push_back(last);
          break;
        case event::wrote:
          // Bytes are claimed before they are written, and the full count must be granted: a
          // smaller grant would mean that the piece had lost its tail to a steal.
          ASSERT_EQ(plan.Claim(e.id, e.bytes), e.bytes);
          plan.Wrote(e.id, e.bytes);
          break;
        case event::giveBack:
          plan.GiveBack(e.id);
          break;
        case event::commitSteal: {
          // Only a claim with a victim can be committed, and it has to come from the latest take.
          // In the table's case, the commit cuts the victim to end at 5 MiB and the new piece runs
          // from there to 10 MiB.
          ASSERT_TRUE(last && last->victim);
          const std::optional<pieceID> id = plan.CommitSteal(*last);
          ASSERT_TRUE(id);
          EXPECT_EQ(plan.At(*last->victim).end, last->first);
          EXPECT_EQ(plan.At(*id).end, last->end);
          break;
        }
      }
    }
    EXPECT_EQ(got, c.claims);
    EXPECT_EQ(plan.Open(), c.open_after);
    EXPECT_EQ(plan.Left(), c.left_after);
  }
}

// A steal is void once the victim wrote into the tail or ended elsewhere.
TEST(SpanPlan, StealIsVoidWhenTheVictimMovedOn) {
  spanPlan plan({});
  const pieceID first = plan.Running(0, 10 * M);
  // Offers the tail from 5 to 10 MiB but leaves the victim's end alone until the commit. The claim
  // of 6 MiB below crosses that 5 MiB boundary, so the commit must yield no piece.
  const std::optional<spanClaim> c = plan.Take(false);
  ASSERT_TRUE(c && c->victim == first);
  EXPECT_EQ(plan.Claim(first, 6 * M), 6 * M);  // reaches into the tail meanwhile
  EXPECT_FALSE(plan.CommitSteal(*c));
  plan.Wrote(first, 6 * M);
  EXPECT_EQ(plan.At(first).end, 10 * M) << "the victim keeps its span";
}

// Only written bytes are recorded, each once.
TEST(SpanPlan, RecordsWhatWasWritten) {
  spanPlan plan({{0, 4 * M}});
  // Gives two pieces of 2 MiB each, so both takes own a piece and neither has to steal.
  plan.SplitOpen(2);
  const auto a = plan.Take(true);
  const auto b = plan.Take(true);
  ASSERT_TRUE(a && b);
  plan.Claim(*a->own, M);
  plan.Wrote(*a->own, M);
  plan.Claim(*b->own, 10);  // claimed, not written
  // Only the first piece shows up, with its 1 MiB written; the 10 bytes claimed by the second
  // don't count. Passing the entry to Recorded returns the span to note down and empties the list,
  // so the same bytes aren't reported twice.
  const auto fresh = plan.Unrecorded();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(plan.Recorded(fresh[0].first, fresh[0].second), (byteSpan{0, M}));
  EXPECT_TRUE(plan.Unrecorded().empty());
}

}  // namespace
}  // namespace loomcrest::download
