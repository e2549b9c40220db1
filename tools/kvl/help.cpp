#include "kvl/help.hpp"

#include <array>

namespace kvl {
namespace {

constexpr std::array<OptionHelp, 7> kOptions{{
    {"--data", "DIR",
     "stands for the per-user configuration folder: the data folder is "
     "DIR/<application identifier>/alpha, as for a launcher whose configuration folder is DIR "
     "(default: the platform's folder)"},
    {"--base", "URL",
     "the download base, an HTTPS origin with no path and no slash at the end "
     "(https://updates.example.com; default: the build's)"},
    {"--local", "DIR",
     "take the manifest and the archive from the folder DIR instead of a server; excludes "
     "--base"},
    {"--ca", "FILE", "trust the certificates in FILE (PEM) for HTTPS, besides the system's"},
    {"--key", "KEY",
     "the release public key: 64 hexadecimal digits, as kvl-publish keygen prints it "
     "(default: the build's)"},
    {"--event-origin", "URL",
     "the HTTPS origin that sync --count-install reports a first installation to "
     "(default: the build's)"},
    {"--max-speed", "RATE", "cap this run's downloads at RATE, in place of the player's cap"},
}};

struct CommandHelp {
  std::string_view synopsis;
  std::string_view meaning;
};

constexpr std::array<CommandHelp, 18> kCommands{{
    {"sync [--requested] [--manual] [--count-install]",
     "Checks the server for a newer launcher and for the game, and installs what is due: an "
     "update, a repair, or a first installation begun before. Prints each progress message as "
     "one JSON line on standard error and the status as JSON on standard output."},
    {"  --requested", "install the offered build, as the page's Install or Update does"},
    {"  --manual",
     "the player asked for this check: a launcher update that failed before is tried again"},
    {"  --count-install", "report a first installation (the player allowed it)"},
    {"play", "Starts the installed game and waits until it has quit."},
    {"running",
     "Prints true while a game started from the game folder runs (also by a launcher since "
     "quit), else false. Takes no lock."},
    {"choose-folder PATH",
     "Puts the Kestrine Vell folder into PATH, as the folder dialog does before the first "
     "installation."},
    {"choose-folder --cancel", "As if the player closed the folder dialog."},
    {"verify",
     "Compares the installed files with the build's archive and prints one line per file that "
     "differs: \"changed PATH\", \"missing PATH\", and \"extra PATH\" for files the player "
     "added. Exits 1 when a file of the game changed or is missing."},
    {"repair",
     "Restores the changed and missing files from the kept archive, downloading its damaged "
     "parts. Prints progress as sync does."},
    {"uninstall", "Removes the game."},
    {"move PARENT_FOLDER",
     "Moves the Kestrine Vell folder into PARENT_FOLDER. Prints progress as sync does."},
    {"cancel", "Throws away a paused or interrupted download; the installed build stays."},
    {"speed-cap RATE",
     "Stores the player's download speed cap (0: none); a running sync follows it within a "
     "second."},
    {"speed-cap", "Prints the player's cap in bytes per second (0: none)."},
    {"auto-update on|off",
     "Stores whether checks update the game by themselves (on unless turned off); off, sync "
     "only offers a newer build and sync --requested installs it."},
    {"auto-update", "Prints on or off."},
    {"help", "Prints this help, as --help and -h do."},
}};

constexpr std::string_view kCommandSynopses =
    "COMMAND: sync [--requested] [--manual] [--count-install]\n"
    "         play | running\n"
    "         choose-folder PATH | choose-folder --cancel\n"
    "         verify | repair | uninstall | move PARENT_FOLDER\n"
    "         cancel\n"
    "         speed-cap [RATE] | auto-update [on|off]\n"
    "         help\n";

constexpr std::string_view kRate =
    "RATE is bytes per second: a whole number, optionally followed by K (10^3), M (10^6) or G "
    "(10^9) in either case, as the page counts megabytes: 2M is 2,000,000 bytes per second.";

constexpr std::string_view kSignals =
    "SIGTERM or SIGINT during sync pauses it as the page's Pause does: the transfer stops, the "
    "partial download stays, the lock is released, the status is printed and kvl exits 3. The "
    "pause lasts: a later sync reports \"Download paused\" until sync --requested resumes it or "
    "cancel throws it away.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kStatuses{{
    {"0",
     "done. For sync also when the launcher declined for a reason its status names: the "
     "server offers an older build or reuses a build number, the disk has too little room, "
     "the game is running, a paused download waits for --requested, or the launcher's own "
     "update did not take; the game's check itself came through."},
    {"1",
     "the command was refused (another launcher holds the lock, the game is not installed, a "
     "folder is unusable): its notice is printed as JSON on standard output, the reason on "
     "standard error as one \"kvl: ...\" line."},
    {"2", "a usage mistake: the usage goes to standard error."},
    {"3", "sync was paused by a signal."},
    {"4",
     "sync failed: the server could not be reached or trusted (connection, certificate, an "
     "HTTP error, a manifest that is missing, damaged or wrongly signed), or the download or "
     "the installation failed. The status, carrying the notice, is still printed on standard "
     "output; the reason goes to standard error as one \"kvl: ...\" line."},
}};

constexpr std::size_t kWidth = 80;
constexpr std::size_t kColumn = 24;

// `text` in lines of at most kWidth, each after `indent` spaces; the first line goes
// on after `out`'s last line when that is still short of the indent.
void wrap(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t line_start = out.rfind('\n') + 1;  // npos + 1 == 0
  std::size_t column = out.size() - line_start;
  if (column > 0 && column >= indent) {
    out += '\n';
    column = 0;
  }
  out.append(indent - column, ' ');
  column = indent;
  bool first = true;
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!first && column + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  out += '\n';
}

}  // namespace

std::span<const OptionHelp> options() {
  return kOptions;
}

std::string usage() {
  std::string text = "usage: kvl [OPTION VALUE]... COMMAND\n       kvl --help | -h | help\n";
  text += "options:";
  for (const auto& option : kOptions) {
    std::string given = " [" + std::string(option.name) + " " + std::string(option.value) + "]";
    if (text.size() - text.rfind('\n') + given.size() > kWidth) text += "\n        ";
    text += given;
  }
  text += "\n";
  text += kCommandSynopses;
  text += "kvl --help tells what each option, command and exit status means.\n";
  return text;
}

std::string help() {
  std::string text = usage();
  text += "\n";
  wrap(text,
       "The launcher's commands without a window, for automation, operators and tests; they "
       "run exactly the core code the window runs.",
       0);
  text += "\nOptions, given before the command:\n";
  for (const auto& option : kOptions) {
    text += "  " + std::string(option.name) + " " + std::string(option.value);
    wrap(text, option.meaning, kColumn);
  }
  text += "  --help, -h";
  wrap(text, "print this help and exit", kColumn);
  text += "\n";
  wrap(text, kRate, 0);
  text += "\nCommands:\n";
  for (const auto& command : kCommands) {
    text += "  " + std::string(command.synopsis);
    wrap(text, command.meaning, kColumn);
  }
  text += "\n";
  wrap(text, kSignals, 0);
  text += "\nExit status:\n";
  for (const auto& [status, meaning] : kStatuses) {
    text += "  " + std::string(status);
    wrap(text, meaning, 6);
  }
  return text;
}

}  // namespace kvl
