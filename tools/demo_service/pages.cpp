/*
 * Builds both pages as strings from data handed in, without touching the service's state.
 * PairingPage shows either one pairing, with buttons while it is pending, or a form asking for a
 * code. AdminPage walks a JSON snapshot section by section and adds a button form where an action
 * makes sense. Values that clients or the admin supply pass through HtmlEscape, directly or by way
 * of Text, before they enter the markup; fixed texts and numbers go in as they are.
 */
#include "tools/demo_service/pages.h"

#include <fmt/format.h>

namespace loomcrest::demo {

namespace {

// Goes into the pages as a format argument, not as part of a format string, so the braces of the
// CSS need no doubling.
constexpr std::string_view kStyle = R"(<style>
body{font-family:system-ui,sans-serif;margin:2em;max-width:70em;color:#222}
code.big{font-size:2.2em;letter-spacing:.1em;padding:.2em .5em;background:#eee;border-radius:.2em}
table{border-collapse:collapse;margin-bottom:1.5em}td,th{border:1px solid #ccc;padding:.25em .5em;text-align:left;vertical-align:top}
button{padding:.4em 1em;margin-right:.5em}.ok{color:#070}.bad{color:#a00}form{display:inline}
</style>)";

// Turns a JSON value into cell content: a string loses its quotes, null becomes an empty cell, and
// anything else appears as compact JSON, so {"done": 5} shows as {"done":5}. The result is already
// escaped; escaping it again would show the entities.
std::string Text(const OJson& v) {
  if (v.is_string()) {
    return HtmlEscape(v.get<std::string>());
  }
  if (v.is_null()) {
    return "";
  }
  return HtmlEscape(v.dump());
}

// Whether the sha256 a job's SUCCESS reported was the one asked for.
std::string_view ChecksumCell(const OJson& check) {
  // Comparing a null or any other JSON type with a text is simply false, so a job without a
  // verdict falls through to the empty cell.
  if (check == "match") {
    return "<span class=ok>Prüfsumme stimmt</span>";
  }
  if (check == "mismatch") {
    return "<span class=bad>Prüfsumme falsch</span>";
  }
  return "";
}

// Each button is a form of its own with two hidden fields, the action and the id it applies to.
// Only value is escaped; action, field and label go in raw and must be fixed texts from this code,
// as they are at the calls below.
std::string ActionButton(std::string_view action, std::string_view field, const std::string& value,
                         std::string_view label) {
  return fmt::format(R"(<form method="post" action="/admin/action"><input type="hidden" name="action" value="{}">)"
                     R"(<input type="hidden" name="{}" value="{}"><button>{}</button></form>)",
                     action, field, HtmlEscape(value), label);
}

}  // namespace

std::string PairingPage(std::string_view code, const std::optional<PairingInfo>& info, std::string_view message) {
  std::string body;
  if (!message.empty()) {
    body += fmt::format("<p><strong>{}</strong></p>", HtmlEscape(message));
  }
  // The details come from info alone; code matters only when there is no info, to tell a code that
  // was not found from a page opened without one.
  if (info) {
    body += fmt::format(
        "<p>Code</p><p><code class=big>{}</code></p>"
        "<p>Client <strong>{}</strong> ({}/{}, version {}), code valid until {}, state <strong>{}</strong>.</p>",
        HtmlEscape(info->code), HtmlEscape(info->client_name), HtmlEscape(info->platform), HtmlEscape(info->arch),
        HtmlEscape(info->version), HtmlEscape(info->expires_at), StateText(info->state));
    // Info reports a pending code past its validity as expired, so the buttons vanish then even if
    // no request has expired the pairing yet.
    if (info->state == PairingState::kPending) {
      // Both buttons submit the same form, and the one pressed sends its value as "decision". The
      // code travels in the hidden field.
      body += fmt::format(
          R"(<form method="post" action="/clients/new"><input type="hidden" name="pairing_code" value="{0}">)"
          R"(<button name="decision" value="approve" class=ok>Approve</button>)"
          R"(<button name="decision" value="reject" class=bad>Reject</button></form>)",
          HtmlEscape(info->code));
    }
  } else {
    if (!code.empty()) {
      body += fmt::format("<p class=bad>No pairing with the code <code>{}</code>.</p>", HtmlEscape(code));
    }
    body += R"(<form method="get" action="/clients/new"><label>Pairing code <input name="pairing_code" )"
            R"(autofocus></label> <button>Show</button></form>)";
  }
  return fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>Pair a client</title>{}</head><body>"
      "<h1>Pair a client</h1>{}<p><a href=\"/admin\">Admin page</a></p></body></html>",
      kStyle, body);
}

// The snapshot must hold "pairings", "clients", "jobs" and "claims", and their entries the keys
// read below: operator[] on a const JSON object doesn't create a missing key, and reading one is
// undefined behaviour. A value that may be absent needs value() with a default, as done for
// "checksum".
std::string AdminPage(const OJson& snap, const OJson& files, std::string_view base_url) {
  std::string html = fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>Demo planning service</title>{}</head><body>"
      "<h1>Demo planning service</h1><p>Base URL <code>{}</code> · <a href=\"/admin\">reload</a> · "
      "<a href=\"/admin/api/state\">state JSON</a> · <a href=\"/admin/api/requests\">requests JSON</a></p>",
      kStyle, HtmlEscape(base_url));

  html += "<h2>Pairings</h2><table><tr><th>Code</th><th>Client name</th><th>State</th><th>Expires</th><th></th></tr>";
  for (const auto& p : snap["pairings"]) {
    std::string buttons;
    if (p["state"] == "pending") {
      buttons = ActionButton("approve", "pairing_code", p["pairing_code"].get<std::string>(), "Approve") +
                ActionButton("reject", "pairing_code", p["pairing_code"].get<std::string>(), "Reject");
    }
    html +=
        fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                    Text(p["pairing_code"]), Text(p["client_name"]), Text(p["state"]), Text(p["expires_at"]), buttons);
  }
  html +=
      "</table><h2>Clients</h2><table><tr><th>Id</th><th>Name</th><th>Paired</th><th>Revoked</th>"
      "<th>Last seen</th><th></th></tr>";
  for (const auto& c : snap["clients"]) {
    std::string buttons;
    // A null revoked_at marks a client that is still active; once it has a time, the row keeps its
    // data but loses the button.
    if (c["revoked_at"].is_null()) {
      buttons = ActionButton("revoke", "client_id", c["client_id"].get<std::string>(), "Revoke");
    }
    html += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                        Text(c["client_id"]), Text(c["client_name"]), Text(c["paired_at"]), Text(c["revoked_at"]),
                        Text(c["last_seen"]), buttons);
  }
  html +=
      "</table><h2>Jobs</h2><table><tr><th>Id</th><th>State</th><th>Attempts</th><th>Last progress</th>"
      "<th>Result</th><th>SHA-256</th><th></th></tr>";
  for (const auto& j : snap["jobs"]) {
    std::string id = j["job_id"].get<std::string>();
    std::string buttons;
    // Jobs::Cancel refuses a done job and changes nothing on a canceled one, so the button is left
    // out for both. Queueing again works from every state and is always offered.
    if (j["state"] == "queued" || j["state"] == "leased") {
      buttons += ActionButton("cancel", "job_id", id, "Cancel");
    }
    buttons += ActionButton("requeue", "job_id", id, "Queue again");
    // Stays null for a job that was never leased, which Text turns into an empty cell. The check
    // is needed because back() on an empty array is undefined.
    OJson progress;
    if (!j["attempts"].empty()) {
      progress = j["attempts"].back()["last_progress"];
    }
    html += fmt::format(
        "<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
        HtmlEscape(id), Text(j["state"]), j["attempts"].size(), Text(progress), Text(j["result"]),
        ChecksumCell(j.value("checksum", OJson())), buttons);
  }
  html +=
      "</table><h2>De-duplication claims</h2><table><tr><th>Key</th><th>State</th><th>Job</th>"
      "<th>Expires</th></tr>";
  for (const auto& c : snap["claims"]) {
    html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", Text(c["dedupe_key"]),
                        Text(c["state"]), Text(c["job_id"]), Text(c["expires_at"]));
  }
  html += "</table><h2>Files</h2><table><tr><th>Name</th><th>Size</th><th>SHA-256</th><th>Rate KiB/s</th></tr>";
  // Unlike the snapshot's lists, files is an object keyed by file name, so items() is needed to
  // get the name along with the entry.
  for (const auto& [name, f] : files.items()) {
    // The numbered fields let the name serve as both link target and link text. Size and rate are
    // dumped as bare JSON, so they are expected to be numbers or null.
    html += fmt::format(
        "<tr><td><a href=\"/files/{0}\">{0}</a></td><td>{1}</td><td><code>{2}</code></td>"
        "<td>{3}</td></tr>",
        HtmlEscape(name), f["size"].dump(), Text(f["sha256"]), f["rate_kib_per_sec"].dump());
  }
  html += "</table></body></html>";
  return html;
}

}  // namespace loomcrest::demo
