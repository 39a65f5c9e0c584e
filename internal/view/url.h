// A small URL reader and query encoder for the pairing page address: accepts
// and rejects what a strict generic URL parser does, so a malformed address
// from the service is caught before it reaches the browser.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace loomcrest::view {

struct URL {
  std::string scheme;     // lower case; empty for a relative reference
  std::string head;       // everything between the scheme's ":" and the query, as written
  std::string raw_query;  // without "?"
  bool has_query = false;
  std::string fragment;  // without "#", as written
  bool has_fragment = false;

  // The URL written back as text.
  [[nodiscard]] std::string String() const;
  // An http or https address: the only kind handed to the browser.
  [[nodiscard]] bool IsWeb() const { return scheme == "http" || scheme == "https"; }
};

// Parses text; the error reads `parse "<text>": <reason>`.
core::Result<URL> parseURL(std::string_view text);

// Query parameters in name order; each name keeps its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Reads a query string; malformed pairs are skipped.
QueryValues parseQuery(std::string_view raw);
// Form encoding: names sorted, "&" between pairs, "+" for a blank.
std::string encodeQuery(const QueryValues& values);
std::string queryEscape(std::string_view s);

}  // namespace loomcrest::view
