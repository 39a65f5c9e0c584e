// A small command-line flag parser with these rules: one or two
// dashes, "-name value" and "-name=value", booleans without a value, parsing
// stops at the first non-flag or after "--". Usage lists every flag with its
// help text and default. It never ends the process itself: Parse says how.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace loomcrest::config {

// Decimal integer with an optional sign; nullopt when the whole text is not
// one or it does not fit 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Binds a flag to *target; the default shown in the usage is *target now.
  void String(const std::string& name, std::string* target, std::string help);
  // A text flag whose default is never shown in the usage (a credential).
  void Secret(const std::string& name, std::string* target, std::string help);
  void Bool(const std::string& name, bool* target, std::string help);
  void Int(const std::string& name, int64_t* target, std::string help);

  struct Outcome {
    std::optional<int> exit_code;  // set: print `output` on stderr and exit with it
    std::string output;
    std::vector<std::string> rest;  // arguments after the flags
  };
  Outcome Parse(const std::vector<std::string>& args);

  // True when the flag was set on the command line, whatever its value.
  [[nodiscard]] bool Passed(const std::string& name) const { return passed_.contains(name); }
  // "Usage of <program>:" and every flag in name order with help and default.
  [[nodiscard]] std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*, int64_t*> target;
    std::string help;
    std::string def;  // default as text
    bool secret = false;
  };
  // Sets the flag from text; returns an error text on failure.
  static std::optional<std::string> Set(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> passed_;
};

}  // namespace loomcrest::config
