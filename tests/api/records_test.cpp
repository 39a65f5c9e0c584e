// Exact JSON forms of the wire records, and strict reading of the answers.
#include <gtest/gtest.h>

#include "internal/api/errors.h"
#include "internal/api/records.h"
#include "internal/core/error.h"

namespace loomcrest::api {
namespace {

// Checks the wire records in both directions. Requests go through Body and are compared byte for
// byte with literal text, so key order, escaping, omitted fields and the final newline all count.
// Answers take two steps: DecodeBody turns text into a Json value, then ReadJSON fills a response
// struct and returns an error when a value has the wrong type. The last tests cover how DecodeBody
// treats empty, broken and repeated input, and how a revoked-client error is recognised after
// wrapping.
struct BodyCase {
  const char* name;
  std::string body;
  std::string want;
};

// Base for the three claim cases; the tests alter copies of it, so a change here shifts the
// expected text of all three.
DedupeClaimRequest FullClaim() {
  DedupeClaimRequest r;
  r.ClientID = "c1";
  r.JobID = "j1";
  r.AttemptID = "a1";
  r.DedupeKey = "k<1>&";
  r.TTLSeconds = 1800;
  r.Quality = {"1080p", "best"};
  // The keys are deliberately out of order here; the expected body lists candidate_id, provider,
  // website_url.
  r.Meta = Json{{"website_url", "https://x/?a=1&b=2"}, {"provider", "p"}, {"candidate_id", "cand"}};
  return r;
}

TEST(RecordsTest, RequestBodiesAreExactBytes) {
  DedupeClaimRequest empty_quality = FullClaim();
  // An empty quality is still written, as "quality":{}, and meta keys with empty strings stay in
  // the body too.
  empty_quality.Quality = {};
  empty_quality.Meta = Json{{"provider", ""}, {"candidate_id", ""}, {"website_url", ""}};
  DedupeClaimRequest no_meta = FullClaim();
  // Unlike quality, a meta object without keys drops the whole "meta" field.
  no_meta.Meta = Json::object();
  // Empty members are left out one by one, so this gives {"requested":"720p"} without "selected".
  no_meta.Quality = {"", "720p"};

  // An absent progress and an empty dedupe key both vanish from the body, leaving three fields.
  HeartbeatRequest hb_min{"c1", "a1", 600, std::nullopt, ""};
  // The speed of 0 is a set value and must appear as "speed_bps":0; only nullopt removes such a
  // field, as hb_starting shows.
  HeartbeatRequest hb_full{"c1", "a1", 600, ProgressInfo{"downloading", 42, 100, 1000, 0}, "key"};
  HeartbeatRequest hb_starting{"c1", "a1", 60, ProgressInfo{"starting", 0, std::nullopt, std::nullopt, std::nullopt},
                               ""};

  // An empty data object is omitted, just as the empty error string is in the next request.
  CompleteRequest failed{"c1", "a1", {"FAILED", "http_404", Json::object()}};
  // Sorting applies at every depth: b is built as z, a but is expected as {"a":2,"z":1}, and the
  // outer keys become a, b, size.
  CompleteRequest done{"c1", "a1", {"DONE", "", Json{{"size", 12}, {"b", Json{{"z", 1}, {"a", 2}}}, {"a", "x"}}}};

  const BodyCase cases[] = {
      {"lease", Body(LeaseRequest{"c1"}), "{\"client_id\":\"c1\"}\n"},
      {"claim full", Body(FullClaim()),
       R"({"client_id":"c1","job_id":"j1","attempt_id":"a1","dedupe_key":"k\u003c1\u003e\u0026","ttl_seconds":1800,)"
       R"("quality":{"selected":"1080p","requested":"best"},)"
       R"("meta":{"candidate_id":"cand","provider":"p","website_url":"https://x/?a=1\u0026b=2"}})"
       "\n"},
      {"claim empty quality, empty meta values", Body(empty_quality),
       R"({"client_id":"c1","job_id":"j1","attempt_id":"a1","dedupe_key":"k\u003c1\u003e\u0026","ttl_seconds":1800,)"
       R"("quality":{},"meta":{"candidate_id":"","provider":"","website_url":""}})"
       "\n"},
      {"claim without meta", Body(no_meta),
       R"({"client_id":"c1","job_id":"j1","attempt_id":"a1","dedupe_key":"k\u003c1\u003e\u0026","ttl_seconds":1800,)"
       R"("quality":{"requested":"720p"}})"
       "\n"},
      {"heartbeat minimal", Body(hb_min),
       R"({"client_id":"c1","attempt_id":"a1","extend_seconds":600})"
       "\n"},
      {"heartbeat full", Body(hb_full),
       R"({"client_id":"c1","attempt_id":"a1","extend_seconds":600,)"
       R"("progress":{"phase":"downloading","pct":42,"bytes_done":100,"bytes_total":1000,"speed_bps":0},)"
       R"("dedupe_key":"key"})"
       "\n"},
      {"heartbeat starting", Body(hb_starting),
       R"({"client_id":"c1","attempt_id":"a1","extend_seconds":60,"progress":{"phase":"starting","pct":0}})"
       "\n"},
      {"complete failed without data", Body(failed),
       R"({"client_id":"c1","attempt_id":"a1","result":{"status":"FAILED","error":"http_404"}})"
       "\n"},
      {"complete with nested data in byte order", Body(done),
       R"({"client_id":"c1","attempt_id":"a1","result":{"status":"DONE","data":{"a":"x","b":{"a":2,"z":1},"size":12}}})"
       "\n"},
      {"register start", Body(RegisterStartRequest{"My PC", "linux", "amd64", "0.1.0"}),
       R"({"client_name":"My PC","platform":"linux","arch":"amd64","version":"0.1.0"})"
       "\n"},
      {"register start empty values", Body(RegisterStartRequest{}),
       R"({"client_name":"","platform":"","arch":"","version":""})"
       "\n"},
      {"register poll", Body(RegisterPollRequest{"p-1"}), "{\"pairing_id\":\"p-1\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body, c.want) << c.name;
  }
}

// ASSERT macros need a void function, so a decoding failure is recorded with EXPECT and a null
// Json is returned to let the caller continue.
Json Parse(std::string_view s) {
  auto j = DecodeBody(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j.value_or(Json());
}

// Besides the known fields this holds keys the reader must ignore ("unknown", "extra"), a null
// filename_template, and a time with a fraction and an offset.
constexpr std::string_view kFullLease = R"({
  "job": {
    "job_id": "job-7", "type": "download",
    "payload": {
      "query": {"name": "n", "query_id": "q"},
      "dedupe": {"dedupe_key": "job-key"},
      "download": {
        "instruction": {
          "mode": "xdcc", "quality": {"selected": "1080p", "requested": "best"},
          "provider": "prov", "group_key": "g", "video_url": "", "subtitle_url": "s",
          "expected_size": 123456789012,
          "irc": {"host": "irc.example", "port": 6697, "tls": true, "network": "net", "channel": "#c",
                  "bot": "Bot", "package": "#12", "filename": "f.mkv", "prerequisite_channels": ["#a", "#b"]},
          "dedupe_key": "k", "website_url": "w", "candidate_id": "cid",
          "output": {"dir": "d", "filename_video": "v.mkv", "filename_subtitle": "v.srt"}
        },
        "download_path": "/dl", "filename_template": null
      },
      "effective_search": {"counter": {"value": "05", "numeric": 5, "pad": 2, "step": 1}},
      "candidates": [{"title": "t", "candidate_id": "c"}],
      "unknown": [1, 2, 3]
    },
    "lease": {"attempt_id": "att-1", "expires_at": "2030-01-02T03:04:05.5+01:00"}
  },
  "retry_after_seconds": 0,
  "extra": {"ignored": true}
})";

TEST(RecordsTest, ReadsFullLeaseAnswer) {
  LeaseResponse r;
  // ReadJSON returns an error that tests true when set, so ASSERT_FALSE means the read succeeded.
  ASSERT_FALSE(ReadJSON(Parse(kFullLease), &r));
  ASSERT_TRUE(r.Job.has_value());
  const LeasedJob& j = *r.Job;
  EXPECT_EQ(j.JobID, "job-7");
  EXPECT_EQ(j.Lease.AttemptID, "att-1");
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC; the half second must survive.
  EXPECT_EQ(core::FormatRFC3339Nano(j.Lease.ExpiresAt.InUTC()), "2030-01-02T02:04:05.5Z");
  ASSERT_TRUE(j.Payload.Download.has_value());
  const DownloadInstruction& in = j.Payload.Download->Instruction;
  EXPECT_EQ(in.Mode, "xdcc");
  EXPECT_EQ(in.Quality.Selected, "1080p");
  // The size does not fit in 32 bits, so a narrower field would fail here.
  EXPECT_EQ(in.ExpectedSize, 123456789012);
  ASSERT_TRUE(in.IRC.has_value());
  EXPECT_EQ(in.IRC->Port, 6697);
  EXPECT_TRUE(in.IRC->TLS);
  // Package is compared as a Json value because the answer may carry text or a number; the next
  // test reads 12 without quotes.
  EXPECT_EQ(in.IRC->Package, Json("#12"));
  EXPECT_EQ(in.IRC->PrerequisiteChannels, (std::vector<std::string>{"#a", "#b"}));
  ASSERT_TRUE(in.Output.has_value());
  EXPECT_EQ(in.Output->FilenameVideo, "v.mkv");
  EXPECT_EQ(j.Payload.Download->DownloadPath, std::optional<std::string>("/dl"));
  // A JSON null reads as an absent optional, not as an empty string.
  EXPECT_FALSE(j.Payload.Download->FilenameTemplate.has_value());
  ASSERT_TRUE(j.Payload.Dedupe.has_value());
  EXPECT_EQ(j.Payload.Dedupe->DedupeKey, "job-key");
  ASSERT_TRUE(j.Payload.EffectiveSearch && j.Payload.EffectiveSearch->Counter);
  EXPECT_EQ(j.Payload.EffectiveSearch->Counter->Numeric, 5);
  ASSERT_EQ(j.Payload.Candidates.size(), 1U);
  EXPECT_EQ(j.Payload.Candidates[0].CandidateID, "c");
}

TEST(RecordsTest, LenientWhereAllowedStrictWhereNot) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Null or missing values are accepted, while a present value of the wrong type fails the whole
  // read, however deep it sits. 9223372036854775808 is one more than the largest int64.
  const Case cases[] = {
      {"null job means no work", R"({"job": null, "retry_after_seconds": 0})", true},
      {"missing job", R"({"retry_after_seconds": 30})", true},
      {"keys in any letter case", R"({"JOB": {"Job_ID": "x", "LEASE": {"Attempt_Id": "a"}}, "Retry_After_Seconds": 3})",
       true},
      {"null body", "null", true},
      {"package as number", R"({"job":{"payload":{"download":{"instruction":{"irc":{"package": 12}}}}}})", true},
      {"text where integer", R"({"retry_after_seconds": "5"})", false},
      {"integer with fraction", R"({"retry_after_seconds": 1.5})", false},
      {"integer overflowing int64", R"({"retry_after_seconds": 9223372036854775808})", false},
      {"bad expiry time", R"({"job": {"lease": {"attempt_id": "a", "expires_at": "tomorrow"}}})", false},
      {"deep wrong type", R"({"job": {"payload": {"download": {"instruction": {"expected_size": "big"}}}}})", false},
      {"job not an object", R"({"job": "job-1"})", false},
      {"channel list of numbers",
       R"({"job":{"payload":{"download":{"instruction":{"irc":{"prerequisite_channels":[1]}}}}}})", false},
      {"download_path a number", R"({"job":{"payload":{"download":{"download_path": 5}}}})", false},
      {"array body", "[]", false},
  };
  for (const auto& c : cases) {
    // A new response for each case keeps values from an earlier read out of the next.
    LeaseResponse r;
    core::Error err = ReadJSON(Parse(c.body), &r);
    EXPECT_EQ(err.IsNil(), c.ok) << c.name << ": " << err;
  }
  // The table checks only success, which a reader that skipped oddly cased keys would also report,
  // so the values are checked here.
  LeaseResponse r;
  ASSERT_FALSE(
      ReadJSON(Parse(R"({"JOB": {"Job_ID": "x", "LEASE": {"Attempt_Id": "a"}}, "Retry_After_Seconds": 3})"), &r));
  ASSERT_TRUE(r.Job.has_value());
  EXPECT_EQ(r.Job->JobID, "x");
  EXPECT_EQ(r.Job->Lease.AttemptID, "a");
  EXPECT_EQ(r.RetryAfterSeconds, 3);
}

TEST(RecordsTest, ReadsSmallAnswers) {
  DedupeClaimResponse claim;
  ASSERT_FALSE(ReadJSON(Parse(R"({"status":"ALREADY_SUCCEEDED","claim_id":"c","lease_expires_at":"2030-01-01T00:00:00Z",
      "result_job_id":"old","result":{"status":"DONE","data":{"path":"/x"}}})"),
                        &claim));
  EXPECT_EQ(claim.Status, "ALREADY_SUCCEEDED");
  ASSERT_TRUE(claim.Result.has_value());
  EXPECT_EQ(claim.Result->Data, (Json{{"path", "/x"}}));

  RegisterStartResponse start;
  ASSERT_FALSE(ReadJSON(Parse(R"({"pairing_id":"p","pairing_code":"ABC","poll_after_seconds":2})"), &start));
  // The answer has no expiry, which leaves a zero time rather than causing an error.
  EXPECT_TRUE(start.ExpiresAt.IsZero());
  EXPECT_EQ(start.PollAfterSeconds, 2);

  RegisterPollResponse poll;
  ASSERT_FALSE(ReadJSON(Parse(R"({"Status":"APPROVED","client_id":"id","client_token":" tok "})"), &poll));
  EXPECT_EQ(poll.Status, "APPROVED");
  // Reading keeps the spaces around the token; nothing is trimmed at this stage.
  EXPECT_EQ(poll.ClientToken, " tok ");

  APIErrorResponse e;
  ASSERT_FALSE(ReadJSON(Parse(R"({"error":"job_canceled","canceled_at":"2030-01-01T00:00:00Z"})"), &e));
  EXPECT_EQ(FormatAPIError(e), "{job_canceled 2030-01-01T00:00:00Z}");
  // With both fields unset, the error text is empty and the missing time prints as <nil>, which
  // leaves the space after the brace.
  EXPECT_EQ(FormatAPIError(APIErrorResponse{}), "{ <nil>}");
}

TEST(RecordsTest, DecodeBodyReadsOneValue) {
  // Empty and blank bodies give ErrEndOfInput, so callers can tell them from malformed text.
  EXPECT_TRUE(core::Is(DecodeBody("").error(), ErrEndOfInput));
  EXPECT_TRUE(core::Is(DecodeBody(" \n").error(), ErrEndOfInput));
  EXPECT_EQ(DecodeBody("").error().Message(), "EOF");
  EXPECT_FALSE(DecodeBody("<html>").has_value());
  EXPECT_FALSE(DecodeBody("{\"a\":").has_value());
  // Decoding stops after the first complete value, so the second object is neither returned nor
  // treated as an error.
  auto j = DecodeBody("{\"a\":1}\n{\"b\":2}");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, (Json{{"a", 1}}));
}

TEST(RecordsTest, RevokedErrorIsFoundByTypeThroughWrapping) {
  core::Error rev = NewRevokedError(403);
  EXPECT_EQ(rev.Message(), "CLIENT_REVOKED_OR_MISSING");
  // Leaving out the code gives the default CLIENT_REVOKED_OR_MISSING, but passing an empty one
  // selects the readable sentence.
  EXPECT_EQ(NewRevokedError(403, "").Message(), "client revoked or missing");
  // Formatting the error with Errorf keeps it in the chain, so its type and status 403 can still
  // be found.
  core::Error wrapped = core::Errorf("lease: {}", rev);
  EXPECT_TRUE(IsRevoked(wrapped));
  ASSERT_NE(core::As<RevokedError>(wrapped), nullptr);
  EXPECT_EQ(core::As<RevokedError>(wrapped)->Status, 403);
  // Matching is by type: a plain error with the same text does not count as revoked, nor does a
  // nil error.
  EXPECT_FALSE(IsRevoked(core::NewError("CLIENT_REVOKED_OR_MISSING")));
  EXPECT_FALSE(IsRevoked(core::Error()));
}

}  // namespace
}  // namespace loomcrest::api
