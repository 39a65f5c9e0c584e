/*
 * Turns successive worker snapshots into terminal output: Update prints a pairing code when it
 * differs from the last one printed, and later reports approval once. The link comes from
 * PairingPageURL, and the last code and the pending approval are carried from call to call.
 */
#include "cmd/loomcrest/pairing_output.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/format.h"

namespace loomcrest::headless {
namespace {

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string PairingPageURL(std::string_view pairing_url, std::string_view code) {
  std::string page = core::TrimSpace(pairing_url);
  if (page.empty()) {
    page = fmt::format("{}/clients/new", config::kDefaultServerBaseURL);
  }
  std::string c = core::TrimSpace(code);
  if (c.empty()) {
    return page;
  }
  size_t fragment = page.find('#');
  std::string tail = fragment == std::string::npos ? "" : page.substr(fragment);
  page = page.substr(0, fragment);
  // NUL means the query is already open for another parameter. Page /new?a=1#top with code A/B
  // becomes /new?a=1&pairing_code=A%2FB#top; the fragment goes last, since anything after # is not
  // part of the query.
  char sep = page.find('?') == std::string::npos ? '?' : (page.ends_with('?') || page.ends_with('&') ? '\0' : '&');
  if (sep != '\0') {
    page += sep;
  }
  return page + "pairing_code=" + QueryEscape(c) + tail;
}

void PairingOutput::Update(const observe::Snapshot& s) {
  std::string code = core::TrimSpace(s.PairingCode);
  if (s.PairingActive && !code.empty() && code != last_code_) {
    last_code_ = code;
    announced_ = true;
    if (code_only_) {
      fmt::print(out_, "{}\n", code);
    } else {
      fmt::print(out_, "Pairing-Code: {}\nPairing-Seite: {}\nDen Code dort bestätigen; danach startet der Worker.\n",
                 code, PairingPageURL(s.PairingURL, code));
    }
    std::fflush(out_);
  }
  if (s.Paired && announced_) {
    announced_ = false;
    // Forgetting the code lets a later pairing print it again, even if it is the same.
    last_code_.clear();
    if (!code_only_) {
      fmt::print(out_, "Gekoppelt.\n");
      std::fflush(out_);
    }
  }
}

}  // namespace loomcrest::headless
