// The install report: a single anonymous count of first installations, sent only
// for installations from the build's own download server.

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

}  // namespace kv::download
