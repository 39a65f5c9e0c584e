// Lexical path handling with '/' separators.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace loomcrest::core::path {

// Shortest equivalent path: repeated separators, ".", ".." and trailing separators resolved.
std::string Clean(std::string_view p);
// Joins the non-empty elements with '/' and cleans the result.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace loomcrest::core::path
