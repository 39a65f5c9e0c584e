// XDG autostart: $XDG_CONFIG_HOME/autostart/<id>.desktop (~/.config when the
// variable is unset or relative).
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/path.h"
#include "internal/core/version.h"
#include "internal/desktop/platform.h"

namespace loomcrest::desktop::platform {
namespace {

// One Exec argument: double-quoted with ", `, $ and \ escaped, then \ doubled
// for the key file's own escaping, and % doubled for field codes.
core::Result<std::string> QuoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return core::Fail("autostart: control character in program path");
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

core::Result<std::string> AutostartPath() {
  auto dir = config::UserConfigDir();
  if (!dir) return core::Fail(dir.error());
  return core::path::Join({*dir, "autostart", std::string(core::kAppID) + ".desktop"});
}

core::Result<std::string> AutostartEntry(std::string_view program) {
  auto exec = QuoteExecArg(program);
  if (!exec) return core::Fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=loomcrest\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec, core::kAppID);
}

}  // namespace loomcrest::desktop::platform
