// The install report: a single anonymous count of first installations, sent only
// for installations from the build's own download server.

#include <system_error>
#include <thread>

#include "download/source.hpp"

namespace kv::download {

void Source::report_install(Source source) {
  auto* remote = std::get_if<Remote>(&source.where_);
  if (!remote || remote->base != source.default_base_) return;
  // The origin is configuration, but it is held to what the download base is held
  // to: exactly an https origin, so that no path, query or other scheme rides along.
  auto origin = https_origin(source.event_origin_);
  if (!origin || *origin != source.event_origin_) return;
  HttpRequest request{.method = "POST",
                      .url = source.event_origin_ + "/events/installed/" + source.platform_,
                      .headers = {"X-Vell-Event: install-v1"}};
  (void)remote->client.open(request);  // a count, not a conversation: every outcome is dropped
}

void Source::report_install_detached(Source source) {
  try {
    std::thread(&Source::report_install, std::move(source)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the report is dropped, like every other failure of it.
  }
}

}  // namespace kv::download
