// kvl: the launcher's commands without a window, for automation, operators and
// end-to-end tests. It runs exactly the core code the window runs. What each option and
// command does, and what each exit status means, is in help.cpp: kvl --help prints it.
//
// sync prints every progress message as one JSON line on standard error and the status
// as JSON on standard output, also when the status carries an error, since scripts and
// tests read it; the exit status then tells a failure (4, the reason on standard
// error) from a decision the status names (0) and from a pause (3).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/guarded.hpp"
#include "kvl/help.hpp"
#include "main/commands.hpp"
#include "main/game_tools.hpp"
#include "main/speed_cap.hpp"
#include "platform/folders.hpp"
#include "release/verify.hpp"

namespace {

namespace fs = std::filesystem;

using kvl::kFailed;
using kvl::kPaused;
using kvl::kRejected;
using kvl::kUsage;

class TerminalApp final : public kv::AppHandle {
 public:
  TerminalApp(std::optional<fs::path> data, const kv::Config& config)
      : data_(std::move(data)), config_(config) {}

  kv::Result<fs::path> app_config_dir() const override {
    if (data_) return kv::platform::app_folder(config_, *data_);
    return kv::platform::app_folder(config_);
  }
  void request_exit(int status) override { exit_status_ = status; }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<fs::path> data_;
  const kv::Config& config_;
  std::optional<int> exit_status_;
};

// Answers the dialog at once with the folder given on the command line.
class GivenFolder final : public kv::FolderDialog {
 public:
  explicit GivenFolder(std::optional<fs::path> folder) : folder_(std::move(folder)) {}
  void choose(const kv::FolderRequest& request,
              std::function<void(std::optional<fs::path>)> done) override {
    std::cerr << request.title << "\n";
    done(folder_);
  }

 private:
  std::optional<fs::path> folder_;
};

struct Invocation {
  kv::Config config;
  std::optional<fs::path> data;
  std::string command;
  std::vector<std::string> rest;
};

struct Usage {
  std::string problem;
  bool help = false;  // asked for: the text on standard output, exit 0
};

// A path argument as an absolute path; an empty one names nothing.
std::expected<fs::path, Usage> absolute_path(std::string_view what, const std::string& text) {
  if (text.empty())
    return std::unexpected(Usage{std::string(what) + " needs a path, not an empty text"});
  std::error_code error;
  fs::path path = fs::absolute(text, error);
  if (error) return std::unexpected(Usage{std::string(what) + " " + text + ": " + error.message()});
  return path;
}

bool asks_for_help(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

bool is_option(std::string_view name) {
  return std::ranges::any_of(kvl::options(),
                             [&](const kvl::OptionHelp& option) { return option.name == name; });
}

// The key a launcher is built with, checked here so that a mistyped one is told as what
// it is rather than as the player's "Missing release key".
std::optional<Usage> key_problem(const std::string& text) {
  const std::string rule = "--key \"" + text +
                           "\" is not a release key: a key is 64 hexadecimal digits, as "
                           "kvl-publish keygen prints it; ";
  if (text.size() != 64)
    return Usage{rule + "this is " + std::to_string(text.size()) + " characters long"};
  if (!std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return Usage{rule + "this holds other characters"};
  if (!kv::release::load_release_key(text))
    return Usage{"--key " + text +
                 " is not a valid Ed25519 public key: give the one kvl-publish keygen printed"};
  return std::nullopt;
}

std::expected<Invocation, Usage> parse(int argc, char** argv) {
  Invocation invocation{kv::shipped_config()};
  std::map<std::string, std::string> options;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("-"); ++i) {
    std::string name = argv[i];
    if (asks_for_help(name)) return std::unexpected(Usage{.help = true});
    if (!is_option(name)) return std::unexpected(Usage{"unknown option " + name});
    if (i + 1 >= argc) return std::unexpected(Usage{name + " needs a value"});
    if (!options.emplace(name, argv[++i]).second)
      return std::unexpected(Usage{name + " given twice"});
  }
  if (i >= argc) return std::unexpected(Usage{"no command"});
  if (options.contains("--base") && options.contains("--local"))
    return std::unexpected(Usage{"--base and --local exclude each other"});
  kv::Config& config = invocation.config;
  // Each path option made absolute; an empty or unusable one is a usage error.
  std::optional<Usage> bad;
  auto path_option = [&](const char* name, auto&& store) {
    auto o = options.find(name);
    if (o == options.end() || bad) return;
    auto path = absolute_path(name, o->second);
    if (path)
      store(std::move(*path));
    else
      bad = path.error();
  };
  path_option("--data", [&](fs::path p) { invocation.data = std::move(p); });
  path_option("--local", [&](fs::path p) { config.local_release_folder = p.string(); });
  path_option("--ca", [&](fs::path p) { config.extra_ca_file = p.string(); });
  if (bad) return std::unexpected(*bad);
  if (auto o = options.find("--base"); o != options.end())
    config.download_base = o->second, config.local_release_folder.clear();
  if (auto o = options.find("--key"); o != options.end()) {
    if (auto problem = key_problem(o->second)) return std::unexpected(*problem);
    config.release_key = o->second;
  }
  if (auto o = options.find("--event-origin"); o != options.end()) config.event_origin = o->second;
  if (auto o = options.find("--max-speed"); o != options.end()) {
    auto rate = kv::parse_rate(o->second);
    if (!rate) return std::unexpected(Usage{"--max-speed: " + rate.error().message()});
    config.max_speed = *rate;
  }
  invocation.command = argv[i];
  invocation.rest.assign(argv + i + 1, argv + argc);
  if (invocation.command == "help" || std::ranges::any_of(invocation.rest, asks_for_help))
    return std::unexpected(Usage{.help = true});
  return invocation;
}

// Beside a notice, the reason behind it on standard error: which rule a download base
// breaks, the certificate that did not verify.
void print_reason(const std::string& reason) {
  if (!reason.empty()) std::cerr << "kvl: " << reason << std::endl;
}

int rejected(const kv::Error& error) {
  print_reason(error.describe());
  std::cout << kv::Notice::from(error).json() << std::endl;
  return kRejected;
}

int usage(const Usage& problem) {
  if (problem.help) {
    std::cout << kvl::help();
    return kvl::kDone;
  }
  std::cerr << "kvl: " << problem.problem << "\n" << kvl::usage();
  return kUsage;
}

// Turns SIGTERM and SIGINT into a pause of the running sync. The signals are blocked
// in every thread and taken by one watcher thread with sigwait, so the stop request is
// made from an ordinary thread, not from a signal handler. A signal after the sync has
// returned (kvl is then only finishing background work) ends the process as the signal
// would have.
class PauseOnSignal {
 public:
  PauseOnSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    std::thread([shared = shared_, signals = signals_] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (shared->done.load()) std::_Exit(128 + received);
        shared->stop.request(kv::StopReason::pause);
      }
    }).detach();  // blocked in sigwait until the process ends
  }
  ~PauseOnSignal() { shared_->done.store(true); }
  PauseOnSignal(const PauseOnSignal&) = delete;
  PauseOnSignal& operator=(const PauseOnSignal&) = delete;

  const kv::StopControl& stop() const { return shared_->stop; }

 private:
  struct Shared {
    kv::StopControl stop;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  sigset_t signals_;
};

int sync(const Invocation& invocation, TerminalApp& app) {
  kv::SyncFlags flags;
  for (const auto& flag : invocation.rest) {
    if (flag == "--requested")
      flags.requested = true;
    else if (flag == "--manual")
      flags.manual = true;
    else if (flag == "--count-install")
      flags.count_install = true;
    else
      return usage({"unknown sync flag " + flag});
  }
  PauseOnSignal pause;
  auto status = kv::synchronize(
      invocation.config, app, flags,
      [](const kv::Progress& progress) { std::cerr << progress.json() << std::endl; },
      pause.stop());
  if (!status) return rejected(status.error());
  if (status->error)
    print_reason(status->failed && status->reason.empty() ? status->error->en : status->reason);
  std::cout << status->json() << std::endl;
  if (status->stopped == kv::StopReason::pause) return kPaused;
  if (status->error && status->failed) return kFailed;
  return app.exit_status().value_or(kvl::kDone);
}

int cancel(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"cancel takes no arguments"});
  auto cancelled = kv::cancel_download(invocation.config, app);
  return cancelled ? 0 : rejected(cancelled.error());
}

int speed_cap(const Invocation& invocation, TerminalApp& app) {
  if (invocation.rest.size() > 1) return usage({"speed-cap takes at most RATE"});
  if (invocation.rest.empty()) {
    auto cap = kv::speed_cap(invocation.config, app);
    if (!cap) return rejected(cap.error());
    std::cout << *cap << std::endl;
    return 0;
  }
  auto rate = kv::parse_rate(invocation.rest[0]);
  if (!rate) return usage({"speed-cap: " + rate.error().message()});
  auto stored = kv::set_speed_cap(invocation.config, app, *rate);
  return stored ? 0 : rejected(stored.error());
}

int auto_update(const Invocation& invocation, TerminalApp& app) {
  if (invocation.rest.size() > 1) return usage({"auto-update takes at most on or off"});
  if (invocation.rest.empty()) {
    auto on = kv::auto_update(invocation.config, app);
    if (!on) return rejected(on.error());
    std::cout << (*on ? "on" : "off") << std::endl;
    return 0;
  }
  const std::string& choice = invocation.rest[0];
  if (choice != "on" && choice != "off")
    return usage({"auto-update: \"" + choice + "\" is neither on nor off"});
  auto stored = kv::set_auto_update(invocation.config, app, choice == "on");
  return stored ? 0 : rejected(stored.error());
}

int play(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"play takes no arguments"});
  auto played = kv::play(invocation.config, app);
  return played ? 0 : rejected(played.error());
}

int running(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"running takes no arguments"});
  auto runs = kv::game_running(invocation.config, app);
  if (!runs) return rejected(runs.error());
  std::cout << (*runs ? "true" : "false") << std::endl;
  return 0;
}

int choose_folder(const Invocation& invocation, TerminalApp& app) {
  if (invocation.rest.size() != 1) return usage({"choose-folder takes PATH or --cancel"});
  std::optional<fs::path> chosen;
  if (invocation.rest[0] != "--cancel") {
    auto path = absolute_path("choose-folder", invocation.rest[0]);
    if (!path) return usage(path.error());
    chosen = std::move(*path);
  }
  GivenFolder dialog(chosen);
  int status = kRejected;
  kv::choose_folder(invocation.config, app, dialog, "en",
                    [&](kv::Result<void> done) { status = done ? 0 : rejected(done.error()); });
  return status;
}

// The player's tools for the installed game.

void print_progress(const kv::Progress& progress) {
  std::cerr << progress.json() << std::endl;
}

int verify(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"verify takes no arguments"});
  auto check = kv::verify_files(invocation.config, app, print_progress);
  if (!check) return rejected(check.error());
  for (const auto& difference : check->differences)
    std::cout << kv::install::difference_name(difference.kind) << ' '
              << (check->game / difference.path).string() << '\n';
  std::cout.flush();
  return check->intact() ? 0 : kRejected;
}

int repair(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"repair takes no arguments"});
  auto repaired = kv::repair_game(invocation.config, app, print_progress);
  return repaired ? 0 : rejected(repaired.error());
}

int uninstall(const Invocation& invocation, TerminalApp& app) {
  if (!invocation.rest.empty()) return usage({"uninstall takes no arguments"});
  auto removed = kv::uninstall_game(invocation.config, app);
  return removed ? 0 : rejected(removed.error());
}

int move(const Invocation& invocation, TerminalApp& app) {
  if (invocation.rest.size() != 1) return usage({"move takes PARENT_FOLDER"});
  auto parent = absolute_path("move", invocation.rest[0]);
  if (!parent) return usage(parent.error());
  auto moved = kv::move_game(invocation.config, app, *parent, print_progress);
  return moved ? 0 : rejected(moved.error());
}

int run(int argc, char** argv) {
  auto invocation = parse(argc, argv);
  if (!invocation) return usage(invocation.error());
  TerminalApp app(invocation->data, invocation->config);
  if (invocation->command == "sync") return sync(*invocation, app);
  if (invocation->command == "play") return play(*invocation, app);
  if (invocation->command == "running") return running(*invocation, app);
  if (invocation->command == "choose-folder") return choose_folder(*invocation, app);
  if (invocation->command == "verify") return verify(*invocation, app);
  if (invocation->command == "repair") return repair(*invocation, app);
  if (invocation->command == "uninstall") return uninstall(*invocation, app);
  if (invocation->command == "move") return move(*invocation, app);
  if (invocation->command == "cancel") return cancel(*invocation, app);
  if (invocation->command == "speed-cap") return speed_cap(*invocation, app);
  if (invocation->command == "auto-update") return auto_update(*invocation, app);
  return usage({"unknown command " + invocation->command});
}

}  // namespace

// Whatever throws on the way, the command ends as a rejection with its notice, never as
// an abort.
int main(int argc, char** argv) {
  auto ran = kv::guarded([&]() -> kv::Result<int> { return run(argc, argv); });
  return ran ? *ran : rejected(ran.error());
}
