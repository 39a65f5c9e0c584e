// JSON forms of the wire records.
#include <fmt/format.h>

#include "internal/api/client.h"
#include "internal/core/format.h"

namespace loomcrest::api {

using core::Error;
using core::json::ObjectReader;

const Error ErrEndOfInput = core::NewError("EOF");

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
  return fmt::format("{{{} {}}}", r.Error, r.CanceledAt ? core::FormatRFC3339Nano(*r.CanceledAt) : "<nil>");
}

std::string RevokedError::Message() const { return Msg.empty() ? "client revoked or missing" : Msg; }

Error NewRevokedError(int status, std::string msg) { return core::MakeError<RevokedError>(status, std::move(msg)); }

bool IsRevoked(const Error& err) { return core::As<RevokedError>(err) != nullptr; }

// ---------------------------------------------------------------------------
// Writing

namespace {

bool EmptyMap(const Json& m) { return m.is_null() || (m.is_object() && m.empty()); }

OJson MapJSON(const Json& m) { return m.is_null() ? OJson::object() : core::json::FromMap(m); }

std::string TimeText(const core::Time& t) { return core::FormatRFC3339Nano(t); }

}  // namespace

OJson ToJSON(const QualityInfo& v) {
  OJson o = OJson::object();
  if (!v.Selected.empty()) {
    o["selected"] = v.Selected;
  }
  if (!v.Requested.empty()) {
    o["requested"] = v.Requested;
  }
  return o;
}

OJson ToJSON(const LeaseRequest& v) {
  OJson o = OJson::object();
  o["client_id"] = v.ClientID;
  return o;
}

OJson ToJSON(const DedupeClaimRequest& v) {
  OJson o = OJson::object();
  o["client_id"] = v.ClientID;
  o["job_id"] = v.JobID;
  o["attempt_id"] = v.AttemptID;
  o["dedupe_key"] = v.DedupeKey;
  o["ttl_seconds"] = v.TTLSeconds;
  o["quality"] = ToJSON(v.Quality);
  if (!EmptyMap(v.Meta)) {
    o["meta"] = MapJSON(v.Meta);
  }
  return o;
}

OJson ToJSON(const ProgressInfo& v) {
  OJson o = OJson::object();
  o["phase"] = v.Phase;
  o["pct"] = v.Pct;
  if (v.BytesDone) {
    o["bytes_done"] = *v.BytesDone;
  }
  if (v.BytesTotal) {
    o["bytes_total"] = *v.BytesTotal;
  }
  if (v.SpeedBps) {
    o["speed_bps"] = *v.SpeedBps;
  }
  return o;
}

OJson ToJSON(const HeartbeatRequest& v) {
  OJson o = OJson::object();
  o["client_id"] = v.ClientID;
  o["attempt_id"] = v.AttemptID;
  o["extend_seconds"] = v.ExtendSeconds;
  if (v.Progress) {
    o["progress"] = ToJSON(*v.Progress);
  }
  if (!v.DedupeKey.empty()) {
    o["dedupe_key"] = v.DedupeKey;
  }
  return o;
}

OJson ToJSON(const CompleteResult& v) {
  OJson o = OJson::object();
  o["status"] = v.Status;
  if (!v.Error.empty()) {
    o["error"] = v.Error;
  }
  if (!EmptyMap(v.Data)) {
    o["data"] = MapJSON(v.Data);
  }
  return o;
}

OJson ToJSON(const CompleteRequest& v) {
  OJson o = OJson::object();
  o["client_id"] = v.ClientID;
  o["attempt_id"] = v.AttemptID;
  o["result"] = ToJSON(v.Result);
  return o;
}

OJson ToJSON(const RegisterStartRequest& v) {
  OJson o = OJson::object();
  o["client_name"] = v.ClientName;
  o["platform"] = v.Platform;
  o["arch"] = v.Arch;
  o["version"] = v.Version;
  return o;
}

OJson ToJSON(const RegisterPollRequest& v) {
  OJson o = OJson::object();
  o["pairing_id"] = v.PairingID;
  return o;
}

// Service-side forms.

namespace {

OJson ToJSON(const Lease& v) {
  OJson o = OJson::object();
  o["attempt_id"] = v.AttemptID;
  o["expires_at"] = TimeText(v.ExpiresAt);
  return o;
}

OJson ToJSON(const IRCXDCCInfo& v) {
  OJson o = OJson::object();
  o["host"] = v.Host;
  o["port"] = v.Port;
  o["tls"] = v.TLS;
  o["network"] = v.Network;
  o["channel"] = v.Channel;
  o["bot"] = v.Bot;
  o["package"] = OJson::parse(v.Package.dump());
  o["filename"] = v.Filename;
  o["prerequisite_channels"] = v.PrerequisiteChannels;
  return o;
}

OJson ToJSON(const InstructionOutput& v) {
  OJson o = OJson::object();
  o["dir"] = v.Dir;
  o["filename_video"] = v.FilenameVideo;
  o["filename_subtitle"] = v.FilenameSubtitle;
  return o;
}

OJson OptText(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

OJson ToJSON(const JobPayload& v) {
  OJson o = OJson::object();
  if (v.Query) {
    o["query"] = {{"name", v.Query->Name}, {"query_id", v.Query->QueryID}};
  }
  if (v.Dedupe) {
    o["dedupe"] = {{"dedupe_key", v.Dedupe->DedupeKey}};
  }
  if (v.Download) {
    OJson d = OJson::object();
    d["instruction"] = api::ToJSON(v.Download->Instruction);
    d["download_path"] = OptText(v.Download->DownloadPath);
    d["filename_template"] = OptText(v.Download->FilenameTemplate);
    o["download"] = d;
  }
  if (v.EffectiveSearch) {
    OJson e = OJson::object();
    if (v.EffectiveSearch->Counter) {
      const auto& c = *v.EffectiveSearch->Counter;
      e["counter"] = {{"value", c.Value}, {"numeric", c.Numeric}, {"pad", c.Pad}, {"step", c.Step}};
    }
    o["effective_search"] = e;
  }
  if (!v.Candidates.empty()) {
    OJson list = OJson::array();
    for (const auto& c : v.Candidates) {
      list.push_back({{"title", c.Title}, {"candidate_id", c.CandidateID}});
    }
    o["candidates"] = list;
  }
  return o;
}

}  // namespace

OJson ToJSON(const DownloadInstruction& v) {
  OJson o = OJson::object();
  o["mode"] = v.Mode;
  o["quality"] = ToJSON(v.Quality);
  o["provider"] = v.Provider;
  o["group_key"] = v.GroupKey;
  o["video_url"] = v.VideoURL;
  o["subtitle_url"] = v.SubtitleURL;
  o["expected_size"] = v.ExpectedSize;
  if (v.IRC) {
    o["irc"] = ToJSON(*v.IRC);
  }
  o["dedupe_key"] = v.DedupeKey;
  o["website_url"] = v.WebsiteURL;
  o["candidate_id"] = v.CandidateID;
  if (v.Output) {
    o["output"] = ToJSON(*v.Output);
  }
  return o;
}

OJson ToJSON(const LeasedJob& v) {
  OJson o = OJson::object();
  o["job_id"] = v.JobID;
  o["type"] = v.Type;
  o["payload"] = ToJSON(v.Payload);
  o["lease"] = ToJSON(v.Lease);
  return o;
}

OJson ToJSON(const LeaseResponse& v) {
  OJson o = OJson::object();
  o["job"] = v.Job ? ToJSON(*v.Job) : OJson(nullptr);
  o["retry_after_seconds"] = v.RetryAfterSeconds;
  return o;
}

OJson ToJSON(const DedupeClaimResponse& v) {
  OJson o = OJson::object();
  o["status"] = v.Status;
  o["claim_id"] = v.ClaimID;
  o["lease_expires_at"] = TimeText(v.LeaseExpiresAt);
  o["result_job_id"] = v.ResultJobID;
  o["result"] = v.Result ? ToJSON(*v.Result) : OJson(nullptr);
  return o;
}

OJson ToJSON(const HeartbeatResponse& v) {
  OJson o = OJson::object();
  o["ok"] = v.OK;
  o["lease_expires_at"] = TimeText(v.LeaseExpiresAt);
  return o;
}

OJson ToJSON(const RuntimeConfigResponse& v) {
  OJson o = OJson::object();
  o["client_name"] = v.ClientName;
  o["poll_interval_sec"] = v.PollIntervalSec;
  o["max_parallel_downloads"] = v.MaxParallelDownloads;
  o["bandwidth_limit_kib_per_sec"] = v.BandwidthLimitKiBPerSec;
  o["heartbeat_interval_sec"] = v.HeartbeatIntervalSec;
  o["heartbeat_extend_sec"] = v.HeartbeatExtendSec;
  o["dedupe_claim_ttl_sec"] = v.DedupeClaimTTLSec;
  return o;
}

OJson ToJSON(const RegisterStartResponse& v) {
  OJson o = OJson::object();
  o["pairing_id"] = v.PairingID;
  o["pairing_code"] = v.PairingCode;
  o["expires_at"] = TimeText(v.ExpiresAt);
  o["poll_after_seconds"] = v.PollAfterSeconds;
  return o;
}

OJson ToJSON(const RegisterPollResponse& v) {
  OJson o = OJson::object();
  o["status"] = v.Status;
  o["poll_after_seconds"] = v.PollAfterSeconds;
  if (!v.ClientID.empty()) {
    o["client_id"] = v.ClientID;
  }
  if (!v.ClientToken.empty()) {
    o["client_token"] = v.ClientToken;
  }
  return o;
}

OJson ToJSON(const APIErrorResponse& v) {
  OJson o = OJson::object();
  o["error"] = v.Error;
  if (v.CanceledAt) {
    o["canceled_at"] = TimeText(*v.CanceledAt);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

std::string Sub(const std::string& ctx, std::string_view key) {
  return ctx.empty() ? std::string(key) : ctx + "." + std::string(key);
}

Error Read(const Json& j, QualityInfo* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("selected", out->Selected).Str("requested", out->Requested);
  return r.Err();
}

Error Read(const Json& j, CompleteResult* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("status", out->Status).Str("error", out->Error).Map("data", out->Data);
  return r.Err();
}

Error Read(const Json& j, Lease* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("attempt_id", out->AttemptID).Time("expires_at", out->ExpiresAt);
  return r.Err();
}

Error Read(const Json& j, QueryInfo* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("name", out->Name).Str("query_id", out->QueryID);
  return r.Err();
}

Error Read(const Json& j, DedupeInfo* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("dedupe_key", out->DedupeKey);
  return r.Err();
}

Error Read(const Json& j, CounterInfo* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("value", out->Value).Int("numeric", out->Numeric).Int("pad", out->Pad).Int("step", out->Step);
  return r.Err();
}

Error Read(const Json& j, Candidate* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("title", out->Title).Str("candidate_id", out->CandidateID);
  return r.Err();
}

Error Read(const Json& j, InstructionOutput* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("dir", out->Dir).Str("filename_video", out->FilenameVideo).Str("filename_subtitle", out->FilenameSubtitle);
  return r.Err();
}

Error Read(const Json& j, IRCXDCCInfo* out, const std::string& ctx);
Error Read(const Json& j, DownloadInstruction* out, const std::string& ctx);
Error Read(const Json& j, DownloadPayload* out, const std::string& ctx);
Error Read(const Json& j, EffectiveSearch* out, const std::string& ctx);
Error Read(const Json& j, JobPayload* out, const std::string& ctx);
Error Read(const Json& j, LeasedJob* out, const std::string& ctx);

// A nested record under key; missing or null leaves out untouched.
template <class T>
void Nested(ObjectReader& r, std::string_view key, T* out, const std::string& ctx) {
  if (const Json* v = r.Object(key)) {
    r.SetErr(Read(*v, out, Sub(ctx, key)));
  }
}

template <class T>
void NestedOpt(ObjectReader& r, std::string_view key, std::optional<T>* out, const std::string& ctx) {
  if (const Json* v = r.Object(key)) {
    T t{};
    Error e = Read(*v, &t, Sub(ctx, key));
    if (e) {
      r.SetErr(e);
    } else {
      *out = std::move(t);
    }
  }
}

// A list under key; each element read by fn (null elements stay zero).
template <class T, class Fn>
void List(ObjectReader& r, std::string_view key, std::vector<T>* out, const std::string& ctx, Fn fn) {
  if (r.Err()) {
    return;
  }
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_array()) {
    r.SetErr(
        core::NewError(fmt::format("json: cannot read {} into field {} of type list", v->type_name(), Sub(ctx, key))));
    return;
  }
  std::vector<T> items;
  for (const Json& e : *v) {
    T t{};
    if (!e.is_null()) {
      if (Error err = fn(e, &t); err) {
        r.SetErr(err);
        return;
      }
    }
    items.push_back(std::move(t));
  }
  *out = std::move(items);
}

// Text or null; any other type fails.
void OptString(ObjectReader& r, std::string_view key, std::optional<std::string>* out, const std::string& ctx) {
  if (r.Err()) {
    return;
  }
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) {
    return;
  }
  if (!v->is_string()) {
    r.SetErr(core::NewError(
        fmt::format("json: cannot read {} into field {} of type string", v->type_name(), Sub(ctx, key))));
    return;
  }
  *out = v->get<std::string>();
}

Error Read(const Json& j, IRCXDCCInfo* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("host", out->Host)
      .Int("port", out->Port)
      .Bool("tls", out->TLS)
      .Str("network", out->Network)
      .Str("channel", out->Channel)
      .Str("bot", out->Bot)
      .Str("filename", out->Filename);
  if (!r.Err()) {
    if (const Json* p = r.Find("package"); p != nullptr) {
      out->Package = *p;
    }
  }
  const std::string list_ctx = Sub(ctx, "prerequisite_channels");
  List(r, "prerequisite_channels", &out->PrerequisiteChannels, ctx, [&](const Json& e, std::string* s) -> Error {
    if (!e.is_string()) {
      return core::NewError(
          fmt::format("json: cannot read {} into element of {} of type string", e.type_name(), list_ctx));
    }
    *s = e.get<std::string>();
    return {};
  });
  return r.Err();
}

Error Read(const Json& j, DownloadInstruction* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("mode", out->Mode);
  Nested(r, "quality", &out->Quality, ctx);
  r.Str("provider", out->Provider)
      .Str("group_key", out->GroupKey)
      .Str("video_url", out->VideoURL)
      .Str("subtitle_url", out->SubtitleURL)
      .Int("expected_size", out->ExpectedSize);
  NestedOpt(r, "irc", &out->IRC, ctx);
  r.Str("dedupe_key", out->DedupeKey).Str("website_url", out->WebsiteURL).Str("candidate_id", out->CandidateID);
  NestedOpt(r, "output", &out->Output, ctx);
  return r.Err();
}

Error Read(const Json& j, DownloadPayload* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  Nested(r, "instruction", &out->Instruction, ctx);
  OptString(r, "download_path", &out->DownloadPath, ctx);
  OptString(r, "filename_template", &out->FilenameTemplate, ctx);
  return r.Err();
}

Error Read(const Json& j, EffectiveSearch* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  NestedOpt(r, "counter", &out->Counter, ctx);
  return r.Err();
}

Error Read(const Json& j, JobPayload* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  NestedOpt(r, "query", &out->Query, ctx);
  NestedOpt(r, "dedupe", &out->Dedupe, ctx);
  NestedOpt(r, "download", &out->Download, ctx);
  NestedOpt(r, "effective_search", &out->EffectiveSearch, ctx);
  const std::string list_ctx = Sub(ctx, "candidates");
  List(r, "candidates", &out->Candidates, ctx, [&](const Json& e, Candidate* c) { return Read(e, c, list_ctx); });
  return r.Err();
}

Error Read(const Json& j, LeasedJob* out, const std::string& ctx) {
  ObjectReader r(j, ctx);
  r.Str("job_id", out->JobID).Str("type", out->Type);
  Nested(r, "payload", &out->Payload, ctx);
  Nested(r, "lease", &out->Lease, ctx);
  return r.Err();
}

}  // namespace

Error ReadJSON(const Json& j, APIErrorResponse* out) {
  ObjectReader r(j);
  r.Str("error", out->Error).OptTime("canceled_at", out->CanceledAt);
  return r.Err();
}

Error ReadJSON(const Json& j, QualityInfo* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, CompleteResult* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, Lease* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, IRCXDCCInfo* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, InstructionOutput* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, DownloadInstruction* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, DownloadPayload* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, JobPayload* out) { return Read(j, out, ""); }
Error ReadJSON(const Json& j, LeasedJob* out) { return Read(j, out, ""); }

Error ReadJSON(const Json& j, LeaseResponse* out) {
  ObjectReader r(j);
  NestedOpt(r, "job", &out->Job, "");
  r.Int("retry_after_seconds", out->RetryAfterSeconds);
  return r.Err();
}

Error ReadJSON(const Json& j, DedupeClaimResponse* out) {
  ObjectReader r(j);
  r.Str("status", out->Status)
      .Str("claim_id", out->ClaimID)
      .Time("lease_expires_at", out->LeaseExpiresAt)
      .Str("result_job_id", out->ResultJobID);
  NestedOpt(r, "result", &out->Result, "");
  return r.Err();
}

Error ReadJSON(const Json& j, HeartbeatResponse* out) {
  ObjectReader r(j);
  r.Bool("ok", out->OK).Time("lease_expires_at", out->LeaseExpiresAt);
  return r.Err();
}

Error ReadJSON(const Json& j, RuntimeConfigResponse* out) {
  ObjectReader r(j);
  r.Str("client_name", out->ClientName)
      .Int("poll_interval_sec", out->PollIntervalSec)
      .Int("max_parallel_downloads", out->MaxParallelDownloads)
      .Int("bandwidth_limit_kib_per_sec", out->BandwidthLimitKiBPerSec)
      .Int("heartbeat_interval_sec", out->HeartbeatIntervalSec)
      .Int("heartbeat_extend_sec", out->HeartbeatExtendSec)
      .Int("dedupe_claim_ttl_sec", out->DedupeClaimTTLSec);
  return r.Err();
}

Error ReadJSON(const Json& j, RegisterStartResponse* out) {
  ObjectReader r(j);
  r.Str("pairing_id", out->PairingID)
      .Str("pairing_code", out->PairingCode)
      .Time("expires_at", out->ExpiresAt)
      .Int("poll_after_seconds", out->PollAfterSeconds);
  return r.Err();
}

Error ReadJSON(const Json& j, RegisterPollResponse* out) {
  ObjectReader r(j);
  r.Str("status", out->Status)
      .Int("poll_after_seconds", out->PollAfterSeconds)
      .Str("client_id", out->ClientID)
      .Str("client_token", out->ClientToken);
  return r.Err();
}

Error ReadJSON(const Json& j, EmptyResponse* /*out*/) {
  ObjectReader r(j);
  return r.Err();
}

}  // namespace loomcrest::api
