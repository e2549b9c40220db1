/*
 * Answers the page's requests from memory: an address is parsed, matched against the page's scheme
 * and host, looked up in the files and finished with one response, errors included. Registration
 * ties this handler to a web context and lends it the files by pointer. The origin test uses the
 * same parser, so it and the handler agree on which addresses belong to the page.
 */
#include "shell/gtk/page_scheme.hpp"

#include <libsoup/soup.h>

#include "app/description.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace kv::shell::gtk {
namespace {

struct Parsed {
  std::string host;
  std::string path;
};

std::optional<Parsed> parse(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  Parsed out{g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "", g_uri_get_path(parsed)};
  bool ours = g_strcmp0(g_uri_get_scheme(parsed), std::string(kScheme).c_str()) == 0 &&
              g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  if (!ours) return std::nullopt;
  return out;
}

// webkit_uri_scheme_response_set_http_headers replaces the whole header map, so the
// Content-Type goes into the same map as the policy; without it WebKit refuses
// scripts and styles.
void respond(WebKitURISchemeRequest* request, guint status, std::string_view mime,
             std::string_view bytes) {
  // The stream borrows the bytes without copying them, so they must outlive WebKit's reading,
  // which can go on after this returns.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  const std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(app::kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  auto& files = *static_cast<PageFiles*>(user_data);
  auto parsed = parse(webkit_uri_scheme_request_get_uri(request));
  if (parsed && parsed->host == kHost) {
    // Two levels of result: an empty outer one falls through to the 404, a failed inner one gives
    // the 500.
    if (auto found = files.find(parsed->path)) {
      if (*found) return respond(request, 200, (*found)->mime, (*found)->bytes);
      return respond(request, 500, "text/plain; charset=utf-8", "Internal error");
    }
  }
  respond(request, 404, "text/plain; charset=utf-8", "Not found");
}

}  // namespace

std::string page_origin() {
  return std::string(kScheme) + "://" + std::string(kHost);
}

bool is_page_uri(std::string_view uri) {
  auto parsed = parse(std::string(uri).c_str());
  return parsed && parsed->host == kHost;
}

void register_page_scheme(WebKitWebContext* context, PageFiles& files) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &files, nullptr);
  // A secure origin: the page gets the same treatment as an HTTPS page.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace kv::shell::gtk
