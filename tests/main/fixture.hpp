#pragma once
// What the command tests share: a configuration folder of their own, a release key
// the commands trust, and this build's tools.

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "fixtures/game_release.hpp"
#include "support/app.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

class CommandFixture : public testing::Test {
 protected:
  CommandFixture() : app(dir / "app") { config.release_key = signer.key_text(); }

  TempDir dir;
  Signer signer;
  Config config = fixtures::tool_config();
  FakeApp app;
};

}  // namespace kv::test
