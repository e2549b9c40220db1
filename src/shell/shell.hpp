#pragma once
// The window shell: one native window showing the embedded page, the page's command
// channel to the core's commands, and progress channels back to the page. One
// interface, one backend per platform (gtk/ here; a macOS backend sits beside it).

#include <span>

#include "app/embedded.hpp"
#include "base/config.hpp"
#include "base/error.hpp"

namespace kv::shell {

// Opens the window described in app/description.hpp with `page` and runs until the
// window is closed (status 0) or a command asks the application to exit with a status.
// Fails when the shell cannot start, for example without a display.
Result<int> run(const Config& config, std::span<const app::EmbeddedFile> page);

}  // namespace kv::shell
