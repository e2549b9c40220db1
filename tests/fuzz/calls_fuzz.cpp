// Feeds arbitrary bytes to the shell's checks of the page's messages, as the bridge
// script delivers them. Anything may be refused; nothing may crash. An accepted
// synchronize call names a channel that the page created.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "shell/calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The page created the channels with odd numbers.
  auto known = [](std::uint64_t channel) { return channel % 2 == 1; };
  if (auto message = kv::shell::parse_page_message(text, known)) {
    if (auto* call = std::get_if<kv::shell::SynchronizeCall>(&*message);
        call && !known(call->channel))
      std::abort();
  }
  (void)kv::shell::parse_channel_reference(text);
  return 0;
}
