#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <regex>
#include <thread>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/core/scope_exit.h"
#include "internal/core/timefmt.h"

namespace loomcrest::core {
namespace {

using namespace std::chrono_literals;

struct CodeError final : ErrorNode {
  explicit CodeError(int c) : code(c) {}
  [[nodiscard]] std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, WrappingKeepsIdentityAndTypeReachable) {
  static const Error kFixed = NewError("fixed");
  Error wrapped = Errorf("outer: {}", Errorf("middle: {}", kFixed));
  EXPECT_EQ(wrapped.Message(), "outer: middle: fixed");
  EXPECT_TRUE(Is(wrapped, kFixed));
  EXPECT_FALSE(Is(wrapped, NewError("fixed")));  // same text, other value
  EXPECT_EQ(As<CodeError>(wrapped), nullptr);

  Error typed = Errorf("call: {}", MakeError<CodeError>(7));
  ASSERT_NE(As<CodeError>(typed), nullptr);
  EXPECT_EQ(As<CodeError>(typed)->code, 7);
  EXPECT_EQ(fmt::format("{}", typed), "call: code 7");
  EXPECT_TRUE(Error().IsNil());
  EXPECT_TRUE(Errorf("plain {}", 1).Unwrap().IsNil());
}

// A full disk or quota is told by its errno, through wrapping, not by its text.
TEST(ErrorTest, NoSpaceIsToldByTheErrno) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {SysError("write", "/d/f.part", ENOSPC), true},
      {Errorf("copy: {}", SysError("fsync", "/d/f.part", EDQUOT)), true},
      {SysError("write", "/d/f.part", EIO), false},
      {NewError("write /d/f.part: No space left on device"), false},
      {Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNoSpace(c.err), c.want) << c.err;
  }
  EXPECT_EQ(SysError("write", "/d/f.part", ENOSPC).Message(), "write /d/f.part: No space left on device");
}

TEST(ContextTest, CancelReachesDescendantsAndCallbacks) {
  auto [parent, cancel] = WithCancel(Background());
  auto [middle, cancel_middle] = WithCancel(parent);
  auto [child, cancel_child] = WithCancel(middle);
  std::atomic<int> calls{0};
  auto reg = child->OnCancel([&] { calls++; });
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(child->Err().IsNil());

  std::thread waiter([c = child] { c->Wait(); });
  cancel();
  waiter.join();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs the callback at once.
  auto late = child->OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  (void)cancel_middle;
  (void)cancel_child;
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    auto reg = ctx->OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(Background(), clock, 10s);
  EXPECT_EQ(ctx->Deadline(), clock->Now() + 10s);
  clock->Advance(9s);
  EXPECT_FALSE(ctx->Done());
  clock->Advance(1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));  // first reason wins
}

TEST(ContextTest, RealDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Background(), RealClock(), 20ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
}

TEST(ClockTest, FakeSleepWakesOnAdvanceOrCancel) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Background());
  Error slept = NewError("unset");
  std::thread t([&] { slept = clock->Sleep(ctx, 30s); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(29s);
  clock->Advance(1s);
  t.join();
  EXPECT_TRUE(slept.IsNil());

  std::thread t2([&] { slept = clock->Sleep(ctx, 1h); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  cancel();
  t2.join();
  EXPECT_TRUE(Is(slept, ErrCanceled));
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{30s, 1h}));
}

TEST(ClockTest, AutoAdvanceAndTimers) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetAutoAdvance(true);
  TimePoint start = clock->Now();
  int fired = 0;
  auto timer = clock->AfterFunc(5s, [&] { fired++; });
  EXPECT_TRUE(clock->Sleep(nullptr, 3s).IsNil());
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(clock->Sleep(nullptr, 3s).IsNil());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock->Now() - start, 6s);
  auto stopped = clock->AfterFunc(1s, [&] { fired++; });
  EXPECT_TRUE(stopped->Stop());
  clock->Advance(2s);
  EXPECT_EQ(fired, 1);
}

// The wall time may jump; waits, timers and the monotonic time do not follow it.
TEST(ClockTest, WallStepLeavesMonotonicTimeAndWaitsAlone) {
  auto clock = std::make_shared<FakeClock>();
  const TimePoint wall = clock->Now();
  const SteadyPoint mono = clock->Steady();
  int fired = 0;
  auto timer = clock->AfterFunc(10s, [&] { fired++; });
  Error slept = NewError("unset");
  std::thread t([&] { slept = clock->Sleep(nullptr, 5s); });
  ASSERT_TRUE(clock->WaitForWaiters(2));

  clock->StepWall(-1h);
  EXPECT_EQ(clock->Now(), wall - 1h);
  EXPECT_EQ(clock->Steady(), mono);
  clock->StepWall(2h);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock->Waiters(), 2U);

  clock->Advance(5s);
  t.join();
  EXPECT_TRUE(slept.IsNil());
  EXPECT_EQ(clock->Steady() - mono, 5s);
  EXPECT_EQ(clock->Now(), wall + 1h + 5s);
  clock->Advance(5s);
  EXPECT_EQ(fired, 1);

  auto real = RealClock();
  const SteadyPoint a = real->Steady();
  EXPECT_GE(real->Steady(), a);
}

TEST(ClockTest, SaturatingSeconds) {
  struct Case {
    int64_t in;
    Duration want;
  } ints[] = {{0, 0s},
              {-5, -5s},
              {9'223'372'036, 9'223'372'036s},
              {9'223'372'037, Duration::max()},
              {int64_t{1} << 55, Duration::max()},
              {INT64_MAX, Duration::max()},
              {INT64_MIN, Duration::min()}};
  for (const auto& c : ints) {
    EXPECT_EQ(SaturatingSeconds(c.in), c.want) << c.in;
  }
  struct FloatCase {
    double in;
    Duration want;
  } floats[] = {{1.5, 1500ms},
                {0.0, 0s},
                {1e300, Duration::max()},
                {-1e300, Duration::min()},
                {std::numeric_limits<double>::infinity(), Duration::max()},
                {std::numeric_limits<double>::quiet_NaN(), 0s}};
  for (const auto& c : floats) {
    EXPECT_EQ(SaturatingSeconds(c.in), c.want) << c.in;
  }
}

TEST(FormatTest, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1500ms, "1.5s"},
      {Duration(512300000), "512.3ms"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {Duration(1500), "1.5µs"},
      {Duration(7), "7ns"},
      {-2s, "-2s"},
      {30s, "30s"},
      {Duration(3723500000000), "1h2m3.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatTest, QuoteAndTrim) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote("Größe"), "\"Größe\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(TrimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0 z\xC2\xA0"), "z");
  EXPECT_TRUE(IsBlank(" \n "));
  EXPECT_TRUE(EqualFold("Content-Length", "content-length"));
}

TEST(FormatTest, JoinHostPortBracketsIPv6) {
  struct Case {
    std::string_view host;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"irc.example.net", 6697, "irc.example.net:6697"},
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 6667, "[::1]:6667"},
      {"fe80::1%eth0", 0, "[fe80::1%eth0]:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
  }
}

TEST(ScopeExitTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  auto leave_early = [&](bool early) {
    ScopeExit count([&] { ++runs; });
    if (early) return;
    ++runs;
  };
  leave_early(true);
  EXPECT_EQ(runs, 1);
  leave_early(false);
  EXPECT_EQ(runs, 3);
  try {
    ScopeExit count([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 4);
}

TEST(TimeTest, FormatAndParseRFC3339) {
  using namespace std::chrono;
  TimePoint tp = sys_days{2024y / 10 / 1} + 9h + 59min + 58s + 120ms;
  EXPECT_EQ(FormatRFC3339Nano(Time::UTC(tp)), "2024-10-01T09:59:58.12Z");
  EXPECT_EQ(FormatRFC3339(Time::UTC(tp)), "2024-10-01T09:59:58Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::WithOffset(tp, 7200)), "2024-10-01T11:59:58.12+02:00");
  EXPECT_EQ(FormatRFC3339Nano(Time::UTC(floor<seconds>(tp))), "2024-10-01T09:59:58Z");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");

  auto parsed = ParseRFC3339("2024-10-01T11:59:58.120000001+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Point(), tp + 1ns);
  EXPECT_EQ(parsed->OffsetSeconds(), 7200);
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"", "2024-10-01", "2024-10-01T09:59:58", "2024-13-01T00:00:00Z", "2024-10-01 09:59:58Z",
                          "2024-10-01T09:59:58.Z", "2024-10-01T09:59:58+0200", "2024-10-01T09:59:58Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Every year RFC 3339 can write, 0000 to 9999, parses and formats back.
TEST(TimeTest, EveryFourDigitYear) {
  struct Case {
    const char* in;
    const char* utc;  // FormatRFC3339Nano in UTC
  } cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-02-29T12:00:00.5Z", "0000-02-29T12:00:00.5Z"},  // year 0 is a leap year
      {"0000-01-01T00:30:00+01:00", "-001-12-31T23:30:00Z"},
      {"0001-01-01T00:00:01Z", "0001-01-01T00:00:01Z"},
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:43Z"},  // before the nanosecond range
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},  // after it
      {"5000-06-15T08:09:10.123456789-07:30", "5000-06-15T15:39:10.123456789Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-01:00", "10000-01-01T00:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error();
    EXPECT_FALSE(t->IsZero()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.in);
    EXPECT_EQ(FormatRFC3339Nano(t->InUTC()), c.utc) << c.in;
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(*again, *t) << c.in;
  }
  // Instants outside the nanosecond range still order by Point(), saturated.
  EXPECT_EQ(ParseRFC3339("0100-01-01T00:00:00Z")->Point(), TimePoint::min());
  EXPECT_EQ(ParseRFC3339("3000-01-01T00:00:00Z")->Point(), TimePoint::max());
  for (const char* bad : {"10000-01-01T00:00:00Z", "-001-01-01T00:00:00Z", "0000-02-30T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(JsonTest, EncodeEscapesAndKeepsOrder) {
  json::OJson rec;
  rec["z"] = "<a & b>";
  rec["a"] = 1;
  json::Json map = {{"b", 1}, {"a", 2}};
  rec["m"] = json::FromMap(map);
  EXPECT_EQ(json::Encode(rec), R"({"z":"\u003ca \u0026 b\u003e","a":1,"m":{"a":2,"b":1}})");
  EXPECT_EQ(json::EncodeIndent(json::OJson{{"k", 1}}), "{\n  \"k\": 1\n}");
}

TEST(JsonTest, ReaderRules) {
  auto v = json::Decode(R"({"Client_ID":"x","n":5,"f":1.5,"t":null,"extra":[1],"when":"2024-10-01T00:00:00Z"})");
  ASSERT_TRUE(v);
  std::string id;
  int64_t n = 0;
  double f = 0;
  Time t;
  std::optional<Time> when;
  json::ObjectReader r(*v);
  r.Str("client_id", id).Int("n", n).Float("f", f).Time("t", t).OptTime("when", when);
  EXPECT_TRUE(r.Err().IsNil()) << r.Err();
  EXPECT_EQ(id, "x");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(t.IsZero());
  EXPECT_TRUE(when.has_value());

  struct Bad {
    const char* text;
  } bad[] = {{R"({"n":"5"})"}, {R"({"n":5.0})"}, {R"({"s":1})"}, {R"({"when":"yesterday"})"}};
  for (const auto& b : bad) {
    auto doc = json::Decode(b.text);
    ASSERT_TRUE(doc);
    json::ObjectReader rb(*doc);
    std::string s;
    int64_t i = 0;
    std::optional<Time> w;
    rb.Int("n", i).Str("s", s).OptTime("when", w);
    EXPECT_FALSE(rb.Err().IsNil()) << b.text;
  }
}

// Deep nesting is refused while parsing, before any recursive copy or dump.
TEST(JsonTest, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
      s += R"({"a":)";
    }
    s += "1";
    return s + std::string(static_cast<size_t>(depth), '}');
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(json::kMaxDepth, '[', ']'), true},
      {nested(json::kMaxDepth + 1, '[', ']'), false},
      {objects(json::kMaxDepth), true},
      {objects(json::kMaxDepth + 1), false},
      {"[" + objects(json::kMaxDepth) + "]", false},
      {nested(1'000'000, '[', ']'), false},
      {std::string(1'000'000, '['), false},  // unfinished, deep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto whole = json::Decode(c.text);
    auto first = json::DecodeFirst(c.text + " trailing");
    EXPECT_EQ(whole.has_value(), c.ok);
    EXPECT_EQ(first.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(json::Encode(json::OJson::parse(whole->dump())).size(), c.text.size());
    } else if (c.text.ends_with(']') || c.text.ends_with('}')) {
      EXPECT_EQ(first.error().Message(), "json: nesting deeper than 64 levels");
    }
  }
  EXPECT_EQ(json::DecodeFirst(R"({"a":1} {"b":2})")->dump(), R"({"a":1})");
  EXPECT_FALSE(json::Decode(R"({"a":1} {"b":2})"));
  EXPECT_EQ(json::Decode("{").error().Message(), "invalid JSON");
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"a//b/./c/", "a/b/c"},    {"/../x", "/x"},
               {"a/../..", ".."}, {"/a/b/../c", "/a/c"},     {"./", "."},
               {"//", "/"},       {"a/b/../../../c", "../c"}};
  for (const auto& c : cases) {
    EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  }
  EXPECT_EQ(path::Join({"/dl", "", "sub/", "../f.bin"}), "/dl/f.bin");
  EXPECT_EQ(path::Join({"/dl", "/abs"}), "/dl/abs");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Dir("/a/b"), "/a");
  EXPECT_EQ(path::Ext("x/f.tar.gz"), ".gz");
}

struct Capture final : LogSink {
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogTest, LinesCarryDateTimePrefix) {
  auto old = LogSinks();
  auto cap = std::make_shared<Capture>();
  SetLogSinks({cap});
  Logf("hello {}", 42);
  SetLogSinks(old);
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(cap->lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello 42\n)")))
      << cap->lines[0];
}

// A line break inside a message (a service or peer text in it) cannot start
// a forged line of its own.
TEST(LogTest, LineBreaksInsideAMessageAreEscaped) {
  auto old = LogSinks();
  auto cap = std::make_shared<Capture>();
  SetLogSinks({cap});
  Logf("lease error: {}", "boom\n2024/10/01 10:00:00 download finished: \"x\"\r\nmore");
  LogLine("ends with one line feed\n");
  SetLogSinks(old);
  ASSERT_EQ(cap->lines.size(), 2U);
  EXPECT_TRUE(cap->lines[0].ends_with(R"( lease error: boom\n2024/10/01 10:00:00 download finished: "x"\r\nmore)"
                                      "\n"))
      << cap->lines[0];
  EXPECT_EQ(std::count(cap->lines[0].begin(), cap->lines[0].end(), '\n'), 1);
  EXPECT_TRUE(cap->lines[1].ends_with(" ends with one line feed\n")) << cap->lines[1];
}

TEST(LogDeathTest, FatalExitsWithStatusOne) { EXPECT_EXIT(FatalLine("boom"), ::testing::ExitedWithCode(1), "boom"); }

}  // namespace
}  // namespace loomcrest::core
