#pragma once
// Serves the embedded page files from memory under the page's own origin, with the
// content security policy on every response.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/page_files.hpp"

namespace kv::shell::gtk {

inline constexpr std::string_view kScheme = "kv";
inline constexpr std::string_view kHost = "app";
// "kv://app": the page's origin; nothing outside it is ever shown.
std::string page_origin();
// Whether `uri` lies inside the page's origin.
bool is_page_uri(std::string_view uri);

// Registers the scheme on `context`. `files` must outlive the context's use.
void register_page_scheme(WebKitWebContext* context, PageFiles& files);

}  // namespace kv::shell::gtk
