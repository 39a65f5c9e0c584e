// The page's HTML, JS and CSS, compiled in from internal/webui/assets.
#pragma once

#include <string_view>

namespace loomcrest::webui::assets {

extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view style_css;

}  // namespace loomcrest::webui::assets
