/*
 * Parses command-line flags into variables owned by the caller. The binding methods store a
 * pointer, a help text and the default as text under the flag's name; Parse then looks up each
 * argument and has Set convert the value and write it through the pointer. Binding must come
 * before Parse, and the bound variables must outlive it. Defaults are captured at binding, so the
 * usage printed after an error still shows them even if flags before the bad one were already
 * applied.
 */
#include "internal/config/flags.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::config {
namespace {

// Exact spellings only: "yes" and "tRUE" are refused here, though BoolEnv accepts both from the
// environment.
std::optional<bool> ParseBool(const std::string& s) {
  static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(s)) {
    return true;
  }
  if (no.contains(s)) {
    return false;
  }
  return std::nullopt;
}

// Decimal with an optional sign; the whole text must be used and fit 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses empty text, a lone sign and a second sign: "+" and "--5" both end here.
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return std::nullopt;
  }
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // The end check refuses trailing text: "12x" converts to 12 but stops before the x.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) {
      return std::nullopt;
    }
    // The magnitude of INT64_MIN is kMax + 1, which int64_t cannot hold as a positive number, so
    // that case is returned directly instead of negated.
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) {
    return std::nullopt;
  }
  return static_cast<int64_t>(mag);
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view s) { return ParseInt(s); }

void FlagSet::String(const std::string& name, std::string* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target, false};
}

void FlagSet::Secret(const std::string& name, std::string* target, std::string help) {
  // The empty default is what keeps the credential out of the usage: Usage skips empty defaults.
  flags_[name] = Flag{target, std::move(help), "", true};
}

void FlagSet::Bool(const std::string& name, bool* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), *target ? "true" : "false", false};
}

void FlagSet::Int(const std::string& name, int64_t* target, std::string help) {
  flags_[name] = Flag{target, std::move(help), std::to_string(*target), false};
}

std::optional<std::string> FlagSet::Set(Flag& f, const std::string& value) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = value;
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    auto v = ParseBool(value);
    if (!v) {
      return "parse error";
    }
    **b = *v;
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    auto v = ParseInt(value);
    if (!v) {
      return "parse error";
    }
    **i = *v;
  }
  return std::nullopt;
}

// Flags take effect one by one: a repeated flag keeps its last value, and an error leaves the
// earlier ones already written.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  auto fail = [&](const std::string& msg) {
    out.exit_code = 2;
    out.output = msg + "\n" + Usage();
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first "=" only: "proxy=a=b" gives the value "a=b", and "dir=" gives an empty
    // value, which is not the same as none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is bound, so a bound "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        out.exit_code = 0;
        out.output = Usage();
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A switch never takes the next argument: "-webui false" turns it on, and parsing then stops
    // at "false", which lands in rest.
    if (std::holds_alternative<bool*>(flag.target)) {
      if (value) {
        if (Set(flag, *value)) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(*value), name));
        }
      } else {
        *std::get<bool*>(flag.target) = true;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          return fail("flag needs an argument: -" + name);
        }
        // Taken whatever it looks like, so "-dir -x" sets the value "-x".
        value = args[++i];
      }
      if (auto err = Set(flag, *value)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", core::Quote(*value), name, *err));
      }
    }
    passed_.insert(name);
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    bool is_string = std::holds_alternative<std::string*>(flag.target);
    if (is_string) {
      line += " string";
    } else if (std::holds_alternative<int64_t*>(flag.target)) {
      line += " int";
    }
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = flag.help;
    // The step of 6 passes the inserted line feed, four spaces and tab; a smaller one from p would
    // find the same line feed again without end.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    bool zero = flag.def.empty() || flag.def == "false" || flag.def == "0";
    if (!zero) {
      line += is_string ? fmt::format(" (default {})", core::Quote(flag.def)) : fmt::format(" (default {})", flag.def);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace loomcrest::config
