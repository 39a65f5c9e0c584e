// JSON forms of the wire records: one table of fields per record drives both
// writing and reading.
#include "internal/api/records.h"

#include <tuple>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::api {

using core::Error;
using core::json::ObjectReader;

const Error ErrEndOfInput = core::NewError("EOF");

// Skips the four JSON whitespace characters so that a blank body gives ErrEndOfInput and not a
// syntax error. For " \n{}" i stops at 2 and "{}" is decoded; for " \n" i reaches the size, 2, and
// the call fails.
core::Result<Json> DecodeBody(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
    ++i;
  }
  if (i == body.size()) {
    return core::Fail(ErrEndOfInput);
  }
  return core::json::DecodeFirst(body.substr(i));
}

std::string FormatAPIError(const APIErrorResponse& r) {
  // Doubled braces print as single ones, so the code "BUSY" without a time gives "{BUSY <nil>}".
  return fmt::format("{{{} {}}}", r.Error, r.CanceledAt ? core::FormatRFC3339Nano(*r.CanceledAt) : "<nil>");
}

namespace {

// ---------------------------------------------------------------------------
// The tables

enum class Rule : uint8_t {
  kAlways,     // always written
  kOmitEmpty,  // left out when empty text, zero, an empty map or absent
  kAnyValue,   // a Json field that takes any JSON value (not only a map)
};
constexpr Rule kOmit = Rule::kOmitEmpty;

// One table row: a JSON key tied to a member of R by a pointer to member. The member type M picks
// the Put and Get overload, so a new kind of member needs one of each.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
};

// Lets R and M be deduced from the member pointer, which keeps the rows short.
template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, Rule rule = Rule::kAlways) {
  return {key, member, rule};
}

// Keys in wire order; reading goes through them in the same order, so the
// first failure reported is that of the first bad key.

constexpr auto Fields(const QualityInfo* /*tag*/) {
  // The pointer parameter only selects the overload and is not read. The rows sit in a tuple
  // because members of different types give rows of different types.
  return std::tuple{F("selected", &QualityInfo::Selected, kOmit), F("requested", &QualityInfo::Requested, kOmit)};
}

constexpr auto Fields(const LeaseRequest* /*tag*/) { return std::tuple{F("client_id", &LeaseRequest::ClientID)}; }

// Only meta may be left out; the other keys are written even when they are empty or zero.
constexpr auto Fields(const DedupeClaimRequest* /*tag*/) {
  using R = DedupeClaimRequest;
  return std::tuple{F("client_id", &R::ClientID),   F("job_id", &R::JobID),           F("attempt_id", &R::AttemptID),
                    F("dedupe_key", &R::DedupeKey), F("ttl_seconds", &R::TTLSeconds), F("quality", &R::Quality),
                    F("meta", &R::Meta, kOmit)};
}

// phase and pct are part of each progress record, while the byte counts and the speed follow the
// omit rule.
constexpr auto Fields(const ProgressInfo* /*tag*/) {
  using R = ProgressInfo;
  return std::tuple{F("phase", &R::Phase), F("pct", &R::Pct), F("bytes_done", &R::BytesDone, kOmit),
                    F("bytes_total", &R::BytesTotal, kOmit), F("speed_bps", &R::SpeedBps, kOmit)};
}

constexpr auto Fields(const HeartbeatRequest* /*tag*/) {
  using R = HeartbeatRequest;
  return std::tuple{F("client_id", &R::ClientID), F("attempt_id", &R::AttemptID),
                    F("extend_seconds", &R::ExtendSeconds), F("progress", &R::Progress, kOmit),
                    F("dedupe_key", &R::DedupeKey, kOmit)};
}

// One table for both directions, as this record has a ToJSON and a ReadJSON. kOmit matters only in
// writing; a reader treats the key like the others.
constexpr auto Fields(const CompleteResult* /*tag*/) {
  using R = CompleteResult;
  return std::tuple{F("status", &R::Status), F("error", &R::Error, kOmit), F("data", &R::Data, kOmit)};
}

constexpr auto Fields(const CompleteRequest* /*tag*/) {
  using R = CompleteRequest;
  return std::tuple{F("client_id", &R::ClientID), F("attempt_id", &R::AttemptID), F("result", &R::Result)};
}

constexpr auto Fields(const RegisterStartRequest* /*tag*/) {
  using R = RegisterStartRequest;
  return std::tuple{F("client_name", &R::ClientName), F("platform", &R::Platform), F("arch", &R::Arch),
                    F("version", &R::Version)};
}

constexpr auto Fields(const RegisterPollRequest* /*tag*/) {
  return std::tuple{F("pairing_id", &RegisterPollRequest::PairingID)};
}

// From here on the tables describe answers, which are only read here, so kAlways decides nothing
// in them, while kAnyValue does. ReadErrorBody in client.cpp reads these two keys by hand, so a
// changed key must change in both places.
constexpr auto Fields(const APIErrorResponse* /*tag*/) {
  return std::tuple{F("error", &APIErrorResponse::Error), F("canceled_at", &APIErrorResponse::CanceledAt)};
}

constexpr auto Fields(const Lease* /*tag*/) {
  return std::tuple{F("attempt_id", &Lease::AttemptID), F("expires_at", &Lease::ExpiresAt)};
}

constexpr auto Fields(const QueryInfo* /*tag*/) {
  return std::tuple{F("name", &QueryInfo::Name), F("query_id", &QueryInfo::QueryID)};
}

constexpr auto Fields(const DedupeInfo* /*tag*/) { return std::tuple{F("dedupe_key", &DedupeInfo::DedupeKey)}; }

constexpr auto Fields(const CounterInfo* /*tag*/) {
  using R = CounterInfo;
  return std::tuple{F("value", &R::Value), F("numeric", &R::Numeric), F("pad", &R::Pad), F("step", &R::Step)};
}

constexpr auto Fields(const EffectiveSearch* /*tag*/) { return std::tuple{F("counter", &EffectiveSearch::Counter)}; }

constexpr auto Fields(const Candidate* /*tag*/) {
  return std::tuple{F("title", &Candidate::Title), F("candidate_id", &Candidate::CandidateID)};
}

// package and verify_crc32 are kept as whatever JSON value arrives, so a number or a text both get
// through and the code that uses them must look at the type.
constexpr auto Fields(const IRCXDCCInfo* /*tag*/) {
  using R = IRCXDCCInfo;
  return std::tuple{F("host", &R::Host),
                    F("port", &R::Port),
                    F("tls", &R::TLS),
                    F("network", &R::Network),
                    F("channel", &R::Channel),
                    F("bot", &R::Bot),
                    F("package", &R::Package, Rule::kAnyValue),
                    F("filename", &R::Filename),
                    F("prerequisite_channels", &R::PrerequisiteChannels),
                    F("verify_crc32", &R::VerifyCRC32, Rule::kAnyValue)};
}

constexpr auto Fields(const InstructionOutput* /*tag*/) {
  using R = InstructionOutput;
  return std::tuple{F("dir", &R::Dir), F("filename_video", &R::FilenameVideo),
                    F("filename_subtitle", &R::FilenameSubtitle)};
}

// sha256 takes any JSON value, so a wrong type there does not fail the reading of the instruction.
constexpr auto Fields(const DownloadInstruction* /*tag*/) {
  using R = DownloadInstruction;
  return std::tuple{F("mode", &R::Mode),
                    F("quality", &R::Quality),
                    F("provider", &R::Provider),
                    F("group_key", &R::GroupKey),
                    F("video_url", &R::VideoURL),
                    F("subtitle_url", &R::SubtitleURL),
                    F("expected_size", &R::ExpectedSize),
                    F("irc", &R::IRC),
                    F("dedupe_key", &R::DedupeKey),
                    F("website_url", &R::WebsiteURL),
                    F("candidate_id", &R::CandidateID),
                    F("output", &R::Output),
                    F("sha256", &R::Sha256, Rule::kAnyValue)};
}

constexpr auto Fields(const DownloadPayload* /*tag*/) {
  using R = DownloadPayload;
  return std::tuple{F("instruction", &R::Instruction), F("download_path", &R::DownloadPath),
                    F("filename_template", &R::FilenameTemplate)};
}

constexpr auto Fields(const JobPayload* /*tag*/) {
  using R = JobPayload;
  return std::tuple{F("query", &R::Query), F("dedupe", &R::Dedupe), F("download", &R::Download),
                    F("effective_search", &R::EffectiveSearch), F("candidates", &R::Candidates)};
}

// Nested records are read through their own tables, so a bad key deep in the payload fails the
// reading of the whole job.
constexpr auto Fields(const LeasedJob* /*tag*/) {
  using R = LeasedJob;
  return std::tuple{F("job_id", &R::JobID), F("type", &R::Type), F("payload", &R::Payload), F("lease", &R::Lease)};
}

constexpr auto Fields(const LeaseResponse* /*tag*/) {
  return std::tuple{F("job", &LeaseResponse::Job), F("retry_after_seconds", &LeaseResponse::RetryAfterSeconds)};
}

constexpr auto Fields(const DedupeClaimResponse* /*tag*/) {
  using R = DedupeClaimResponse;
  return std::tuple{F("status", &R::Status), F("claim_id", &R::ClaimID), F("lease_expires_at", &R::LeaseExpiresAt),
                    F("result_job_id", &R::ResultJobID), F("result", &R::Result)};
}

constexpr auto Fields(const HeartbeatResponse* /*tag*/) {
  return std::tuple{F("ok", &HeartbeatResponse::OK), F("lease_expires_at", &HeartbeatResponse::LeaseExpiresAt)};
}

constexpr auto Fields(const RuntimeSettings* /*tag*/) {
  using R = RuntimeSettings;
  return std::tuple{F("client_name", &R::ClientName),
                    F("poll_interval_sec", &R::PollIntervalSec),
                    F("max_parallel_downloads", &R::MaxParallelDownloads),
                    F("bandwidth_limit_kib_per_sec", &R::BandwidthLimitKiBPerSec),
                    F("heartbeat_interval_sec", &R::HeartbeatIntervalSec),
                    F("heartbeat_extend_sec", &R::HeartbeatExtendSec),
                    F("dedupe_claim_ttl_sec", &R::DedupeClaimTTLSec)};
}

constexpr auto Fields(const RegisterStartResponse* /*tag*/) {
  using R = RegisterStartResponse;
  return std::tuple{F("pairing_id", &R::PairingID), F("pairing_code", &R::PairingCode), F("expires_at", &R::ExpiresAt),
                    F("poll_after_seconds", &R::PollAfterSeconds)};
}

constexpr auto Fields(const RegisterPollResponse* /*tag*/) {
  using R = RegisterPollResponse;
  return std::tuple{F("status", &R::Status), F("poll_after_seconds", &R::PollAfterSeconds),
                    F("client_id", &R::ClientID), F("client_token", &R::ClientToken)};
}

// With no rows the folds in Read and Write expand to nothing, and Read is left with what the
// ObjectReader itself reports about the value.
constexpr auto Fields(const EmptyResponse* /*tag*/) { return std::tuple{}; }

// Holds for types that have a Fields table. The overloads are in an unnamed namespace, where
// argument-dependent lookup does not find them for the record types, so a table must stand above
// this concept to be seen; one added further down would leave its type without Put and Get.
template <class T>
concept Record = requires(const T* p) {
  Fields(p);
};

// ---------------------------------------------------------------------------
// Writing

template <Record T>
OJson Write(const T& rec);

// Null counts as empty because a Json member that was not set is null. Other values, such as 0 or
// an empty list, do not count.
bool EmptyMap(const Json& m) { return m.is_null() || (m.is_object() && m.empty()); }

void Put(OJson& o, std::string_view key, const std::string& v, Rule rule) {
  if (rule != kOmit || !v.empty()) {
    o[std::string(key)] = v;
  }
}

// Under kOmit a measured 0 and a number that was not set look the same to the receiver, as both
// leave the key out.
void Put(OJson& o, std::string_view key, int64_t v, Rule rule) {
  if (rule != kOmit || v != 0) {
    o[std::string(key)] = v;
  }
}

// A free-form map: keys in byte order.
void Put(OJson& o, std::string_view key, const Json& m, Rule rule) {
  if (rule != kOmit || !EmptyMap(m)) {
    // A null map is written as {}, so under kAlways the key holds an object and not null.
    o[std::string(key)] = m.is_null() ? OJson::object() : core::json::FromMap(m);
  }
}

// The rule is ignored: a nested record is written even when all its fields are left out, and then
// appears as {}. To be able to drop the key, the member must be a std::optional.
template <Record T>
void Put(OJson& o, std::string_view key, const T& v, Rule /*rule*/) {
  o[std::string(key)] = Write(v);
}

template <class T>
void Put(OJson& o, std::string_view key, const std::optional<T>& v, Rule rule) {
  if (v) {
    // Passing kAlways makes presence alone decide. An optional that holds "" or 0 is still
    // written, where a plain member under kOmit would be dropped.
    Put(o, key, *v, Rule::kAlways);
  } else if (rule != kOmit) {
    o[std::string(key)] = nullptr;
  }
}

template <Record T>
OJson Write(const T& rec) {
  // A default JSON value is null, so it starts as an object; otherwise a record without written
  // fields would come out as null.
  OJson o = OJson::object();
  // The comma fold runs from left to right, which puts the keys into the object in table order.
  std::apply([&](const auto&... f) { (Put(o, f.key, rec.*f.member, f.rule), ...); }, Fields(&rec));
  return o;
}

// ---------------------------------------------------------------------------
// Reading

template <Record T>
Error Read(const Json& j, T* out, const std::string& ctx);

// Builds the dotted path for error texts: "" and "job" give "job", then "job" and "payload" give
// "job.payload".
std::string Sub(const std::string& ctx, std::string_view key) {
  return ctx.empty() ? std::string(key) : ctx + "." + std::string(key);
}

// The result of Str is not looked at here: the reader holds the error, and Read returns it after
// the last row.
void Get(ObjectReader& r, std::string_view key, std::string& v, Rule /*rule*/, const std::string& /*ctx*/) {
  r.Str(key, v);
}

void Get(ObjectReader& r, std::string_view key, int64_t& v, Rule /*rule*/, const std::string& /*ctx*/) {
  r.Int(key, v);
}

void Get(ObjectReader& r, std::string_view key, bool& v, Rule /*rule*/, const std::string& /*ctx*/) { r.Bool(key, v); }

void Get(ObjectReader& r, std::string_view key, core::Time& v, Rule /*rule*/, const std::string& /*ctx*/) {
  r.Time(key, v);
}

void Get(ObjectReader& r, std::string_view key, std::optional<core::Time>& v, Rule /*rule*/,
         const std::string& /*ctx*/) {
  r.OptTime(key, v);
}

// A map, or with kAnyValue whatever value is there (null included).
void Get(ObjectReader& r, std::string_view key, Json& v, Rule rule, const std::string& /*ctx*/) {
  if (rule != Rule::kAnyValue) {
    r.Map(key, v);
    return;
  }
  // Find is used directly here, so an earlier error has to be checked by hand. A missing key
  // leaves v alone, while a null in the answer is copied into it.
  if (!r.Err()) {
    if (const Json* p = r.Find(key); p != nullptr) {
      v = *p;
    }
  }
}

// Text or null; any other type fails.
void Get(ObjectReader& r, std::string_view key, std::optional<std::string>& v, Rule /*rule*/, const std::string& ctx) {
  if (r.Err()) {
    return;
  }
  const Json* p = r.Find(key);
  // Both cases keep what v held before, so a record that is used again would show its old text.
  if (p == nullptr || p->is_null()) {
    return;
  }
  if (!p->is_string()) {
    r.SetErr(core::NewError(
        fmt::format("json: cannot read {} into field {} of type string", p->type_name(), Sub(ctx, key))));
    return;
  }
  v = p->get<std::string>();
}

// A nested record; missing or null leaves it untouched.
template <Record T>
void Get(ObjectReader& r, std::string_view key, T& v, Rule /*rule*/, const std::string& ctx) {
  if (const Json* p = r.Object(key)) {
    // Read works on v itself, so after a failure the fields that came before the bad key are
    // already changed.
    r.SetErr(Read(*p, &v, Sub(ctx, key)));
  }
}

template <Record T>
void Get(ObjectReader& r, std::string_view key, std::optional<T>& v, Rule /*rule*/, const std::string& ctx) {
  if (const Json* p = r.Object(key)) {
    // Read into a temporary, so v is set only by a complete record. After a failure it stays as it
    // was, unlike the plain record above.
    T t{};
    if (Error e = Read(*p, &t, Sub(ctx, key)); e) {
      r.SetErr(e);
    } else {
      v = std::move(t);
    }
  }
}

// A list under key; each element read by fn (null elements stay zero).
template <class T, class Fn>
void List(ObjectReader& r, std::string_view key, std::vector<T>& out, const std::string& ctx, Fn fn) {
  if (r.Err()) {
    return;
  }
  // A missing or null list leaves out untouched, whereas an empty list replaces it with an empty
  // one.
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_array()) {
    r.SetErr(
        core::NewError(fmt::format("json: cannot read {} into field {} of type list", v->type_name(), Sub(ctx, key))));
    return;
  }
  // Collected apart and moved at the end, so out never holds part of a list when an element fails.
  std::vector<T> items;
  for (const Json& e : *v) {
    // A null element keeps its place as an empty value: ["a", null, "b"] gives three texts, the
    // middle one empty. Later elements thus keep their positions.
    T t{};
    if (!e.is_null()) {
      if (Error err = fn(e, &t); err) {
        r.SetErr(err);
        return;
      }
    }
    items.push_back(std::move(t));
  }
  out = std::move(items);
}

void Get(ObjectReader& r, std::string_view key, std::vector<std::string>& v, Rule /*rule*/, const std::string& ctx) {
  const std::string list_ctx = Sub(ctx, key);
  // Gets ctx and not list_ctx, because List adds the key itself for its own error; list_ctx would
  // name the key twice. Errors of an element name the list but not the position in it.
  List(r, key, v, ctx, [&](const Json& e, std::string* s) -> Error {
    if (!e.is_string()) {
      return core::NewError(
          fmt::format("json: cannot read {} into element of {} of type string", e.type_name(), list_ctx));
    }
    *s = e.get<std::string>();
    return {};
  });
}

template <Record T>
void Get(ObjectReader& r, std::string_view key, std::vector<T>& v, Rule /*rule*/, const std::string& ctx) {
  const std::string list_ctx = Sub(ctx, key);
  // Each element is read with the list's path as its context, so an error names the list and the
  // field but not which element failed.
  List(r, key, v, ctx, [&](const Json& e, T* t) { return Read(e, t, list_ctx); });
}

template <Record T>
Error Read(const Json& j, T* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  // The fold visits all rows even after a failure, so each Get must do nothing once the reader
  // holds an error. That keeps the first error as the one returned. After a failure *out may be
  // partly filled and should not be used.
  std::apply([&](const auto&... f) { (Get(r, f.key, out->*f.member, f.rule, ctx), ...); }, Fields(out));
  return r.Err();
}

}  // namespace

// The templates and tables are local to this file, so these functions are the way in from outside.
// A new record to be written needs a Fields table above and a line here.
OJson ToJSON(const QualityInfo& v) { return Write(v); }
OJson ToJSON(const LeaseRequest& v) { return Write(v); }
OJson ToJSON(const DedupeClaimRequest& v) { return Write(v); }
OJson ToJSON(const ProgressInfo& v) { return Write(v); }
OJson ToJSON(const HeartbeatRequest& v) { return Write(v); }
OJson ToJSON(const CompleteResult& v) { return Write(v); }
OJson ToJSON(const CompleteRequest& v) { return Write(v); }
OJson ToJSON(const RegisterStartRequest& v) { return Write(v); }
OJson ToJSON(const RegisterPollRequest& v) { return Write(v); }

// The empty context makes error paths start at the record's own keys. Nothing is reset first, so
// callers should pass a fresh record: absent nested records, lists and optional texts keep their
// earlier values.
Error ReadJSON(const Json& j, APIErrorResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, QualityInfo* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, CompleteResult* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, Lease* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, IRCXDCCInfo* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, InstructionOutput* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, DownloadInstruction* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, DownloadPayload* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, JobPayload* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, LeasedJob* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, LeaseResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, DedupeClaimResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, HeartbeatResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, RuntimeSettings* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, RegisterStartResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, RegisterPollResponse* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, EmptyResponse* out) { return Read(j, out, ""); }

}  // namespace loomcrest::api
