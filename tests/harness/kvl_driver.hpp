#pragma once
// kvl against the in-process fault server, for tests that run several launcher
// processes or kill them: a data folder, a site with published builds, the command line.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/game_release.hpp"
#include "harness/game_site.hpp"
#include "servers/fault_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::harness {

class KvlSite {
 public:
  KvlSite() : server_(std::make_unique<test::FaultServer>(dir / "site")) {
    std::filesystem::create_directories(dir / "site");
  }

  std::filesystem::path data() const {
    return dir / "config" / "vezu.vivozarizuvi.ririravo" / "alpha";
  }
  std::filesystem::path game_root() const {
    return chosen_.empty() ? data() / "Kestrine Vell" : chosen_;
  }
  // Puts the game folder into `parent`, as the folder dialog does before a first install.
  void choose_folder(const std::filesystem::path& parent) {
    auto ran = run({"choose-folder", parent.string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    chosen_ = parent / "Kestrine Vell";
  }
  test::FaultServer& server() { return *server_; }
  // After a launcher was killed or paused: waits until the server has answered every
  // request that launcher had sent, so none is counted as a later run's.
  void settle() {
    EXPECT_TRUE(server_->wait_until_idle()) << "the server still answers an earlier launcher";
  }

  Published publish(std::uint64_t version, char marker, std::size_t payload,
                    std::size_t unchanged = 0, const std::string& script = {}) {
    return publish_game(signer, dir / ("work-" + std::to_string(version)), dir / "site", version,
                        marker, payload, unchanged, script);
  }

  std::vector<std::string> args(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{(test::build_dir() / "tools" / "kvl").string(),
                                  "--data",
                                  (dir / "config").string(),
                                  "--base",
                                  server_->base(),
                                  "--ca",
                                  server_->ca_file().string(),
                                  "--key",
                                  signer.key_text(),
                                  "--event-origin",
                                  server_->base()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  test::Ran run(const std::vector<std::string>& command) const { return test::run(args(command)); }

  // The status of a sync that must succeed as a command.
  nlohmann::json sync(const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> command{"sync"};
    command.insert(command.end(), flags.begin(), flags.end());
    auto ran = run(command);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return nlohmann::json::parse(ran.out, nullptr, false);
  }

  // Runs kvl with `command` and kills it once `fires` holds, or, when there is nothing
  // to wait for, once `limit` has passed (a timed kill); tells how the run ended. The
  // server has answered all the run had sent by the time this returns.
  std::string run_killed(const std::vector<std::string>& command,
                         const std::function<bool()>& fires,
                         std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    pid_t pid = test::start(args(command), dir / "out", dir / "err");
    EXPECT_GT(pid, 0);
    const auto deadline = Clock::now() + limit;
    bool fired = false;
    while (Clock::now() < deadline && !fired) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return "run ended first";
      fired = fires && fires();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    settle();
    return fired || !fires ? "killed" : "trigger missed";
  }

  // The Install the launcher works on, for checking the game folder from outside.
  install::Install install() const { return {game_root(), signer.key(), &config_}; }

  test::TempDir dir;
  test::Signer signer;

 private:
  Config config_ = fixtures::tool_config();
  std::unique_ptr<test::FaultServer> server_;
  std::filesystem::path chosen_;
};

}  // namespace kv::harness
