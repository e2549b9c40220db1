// kvl-publish: the operator's tool for making releases. `kvl-publish --help` lists the
// commands, `kvl-publish COMMAND --help` describes one. Exit status: 0 success, 1 the
// operation failed or was refused (one English line on standard error), 2 usage error.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/guarded.hpp"
#include "kv-codesign/seal.hpp"
#include "launcher/updater.hpp"
#include "platform/files.hpp"
#include "platform/staging_folder.hpp"
#include "publish/game_release.hpp"
#include "publish/launcher_package.hpp"
#include "publish/notes.hpp"
#include "publish/plan.hpp"
#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"
#include "release/verify.hpp"

namespace {

namespace fs = std::filesystem;
using kv::Error;
using kv::Result;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Option {
  std::string_view name;
  std::string_view value;  // empty: a flag without a value
  std::string_view help;
};

struct Arguments {
  std::string command;
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> positional;

  std::optional<std::string> get(std::string_view name) const {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
  }
  bool has(std::string_view name) const { return options.contains(name); }
};

// A usage mistake, told in one line with the way to the command's help.
struct Usage {
  std::string problem;
};

struct Command {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
  std::vector<Option> options;
  std::vector<std::string_view> required;
  std::vector<std::pair<std::string_view, std::string_view>> operands;
  std::string_view notes;
  int (*run)(const Arguments&);
};

const Option kSecret{"secret", "SECRET_FILE",
                     "the secret key file that kvl-publish keygen wrote; it signs the manifest"};
const Option kVersion{
    "version", "N",
    "the build number, 1 to 99999999999999; launchers update only to a higher number than the "
    "one they have and refuse one number with two contents, so use a rising number such as "
    "the date and time (YYYYMMDDhhmm)"};
const Option kName{"name", "ARCHIVE",
                   "the archive's file name on the download server; launchers accept only names "
                   "that start with \"ZizarovoDevi-\", end with \".zip\" and hold only ASCII "
                   "letters, digits, '-', '.' and '_'"};
const Option kNotes{
    "notes", "FILE.json",
    "patch notes the page shows as \"What's new\": a JSON object with the texts \"en\" and "
    "\"ru\", plain text (line breaks allowed) of at most 16384 bytes each; launchers that "
    "predate notes skip them"};
const Option kBlockSize{
    "block-size", "BYTES",
    "cut the archive into blocks of this many bytes (1 to 4194304) instead of the "
    "content-defined blocks that let an update fetch only what changed"};
const Option kCompact{
    "compact", "",
    "write the archive fresh even where it could grow from the previous release's archive "
    "that OUTPUT_FOLDER holds"};
const Option kUnreferenced{
    "unreferenced", "PERCENT",
    "the most of the archive (0 to 100, default 12.5) that bytes no entry uses any more may "
    "take when the archive grows from the previous one; past it, it is written fresh"};
const Option kKey{"key", "KEY_TEXT",
                  "the public key (64 hexadecimal digits) that launchers are built with"};
const Option kPlatform{"platform", "PLATFORM",
                       "macos-arm64 for the game (the default) or launcher-macos-arm64 for a "
                       "launcher package"};

int keygen(const Arguments&);
int release(const Arguments&);
int manifest(const Arguments&);
int plan(const Arguments&);
int verify(const Arguments&);
int seal(const Arguments&);
int launcher_package(const Arguments&);

const std::vector<Command>& commands() {
  static const std::vector<Command> all{
      {"keygen",
       "SECRET_FILE",
       "Makes a new release key pair: writes the secret key to SECRET_FILE, readable by you "
       "alone and never overwritten, and prints the public key that launchers are built with.",
       {},
       {},
       {{"SECRET_FILE", "where the secret key goes; it must not exist yet"}},
       "",
       keygen},
      {"release",
       "--secret SECRET_FILE --version N [--name ARCHIVE] [--notes FILE.json] SOURCE "
       "OUTPUT_FOLDER",
       "Publishes a game release in one step: makes the archive, works out its unpacked size, "
       "runs the launcher's own checks on it (sizes, names, links, a startable game with its "
       "uebridge), and writes the archive and a signed macos-arm64.json into OUTPUT_FOLDER.",
       {kSecret, kVersion, kName, kNotes, kBlockSize, kCompact, kUnreferenced},
       {"secret", "version"},
       {{"SOURCE",
         "the game's bundle, a folder named \"Kestrine Vell.app\" (kvl-publish writes the "
         "archive itself, so unchanged files give the same bytes in every release), or a "
         "ready ZIP archive holding that folder"},
        {"OUTPUT_FOLDER",
         "the folder the download server serves; created when missing, and not left behind "
         "when the release is refused"}},
       "A startable bundle holds Contents/Info.plist, whose CFBundleExecutable names the "
       "game's executable, that executable in Contents/MacOS, and Contents/MacOS/uebridge. "
       "The archive is named ZizarovoDevi-N.zip unless --name says otherwise. Entries get one "
       "fixed time stamp. An update fetches only the blocks of changed files and the "
       "archive's directory. Over a release OUTPUT_FOLDER already holds, the new archive "
       "begins with that release's archive byte for byte and appends the new and changed "
       "entries and a new directory, so launchers keep the old archive's blocks in place; "
       "once the bytes no entry uses any more would pass --unreferenced, or with "
       "--compact, it is written fresh. Serve OUTPUT_FOLDER from any static HTTPS server; "
       "launchers "
       "also ask for launcher-macos-arm64.json there, and its 404 is harmless until a "
       "launcher package is published.",
       release},
      {"manifest",
       "--secret SECRET_FILE --version N [--platform PLATFORM] [--unpacked BYTES] "
       "[--block-size BYTES] [--name ARCHIVE] ARCHIVE",
       "Prints the signed manifest of a ready archive, after the checks a launcher runs on it.",
       {kSecret,
        kVersion,
        kPlatform,
        {"unpacked", "BYTES",
         "the sum of the entries' uncompressed sizes, as zipinfo -t reports it; worked out "
         "from the archive when left out, refused when it is wrong (launchers would fail "
         "with \"Incorrect ZIP size\" after downloading everything)"},
        kBlockSize,
        kName},
       {"secret", "version"},
       {{"ARCHIVE", "the release archive; its own file name is the default --name"}},
       "",
       manifest},
      {"plan",
       "--key KEY_TEXT [--platform PLATFORM] [--json] OLD_MANIFEST NEW_MANIFEST",
       "Tells what an update from OLD to NEW costs a player: blocks and bytes reused from the "
       "installed build, bytes to fetch and the least number of range requests.",
       {kKey, kPlatform, {"json", "", "print one JSON object instead of words"}},
       {"key"},
       {{"OLD_MANIFEST", "the manifest of the build players have"},
        {"NEW_MANIFEST", "the manifest of the build they would update to"}},
       "",
       plan},
      {"verify",
       "--key KEY_TEXT [--platform PLATFORM] MANIFEST",
       "Verifies a manifest as a launcher would and prints it in its canonical form.",
       {kKey, kPlatform},
       {"key"},
       {{"MANIFEST", "the manifest file"}},
       "",
       verify},
      {"seal",
       "APP",
       "Seals a bundle in place for the Linux code-signature check (kv-codesign).",
       {},
       {},
       {{"APP", "the bundle folder"}},
       "",
       seal},
      {"launcher-package",
       "--secret SECRET_FILE --version N APP_FOLDER OUTPUT_FOLDER",
       "Seals and zips a launcher build and writes it with a signed launcher-macos-arm64.json "
       "into OUTPUT_FOLDER.",
       {kSecret,
        {"version", "N",
         "the launcher build number compiled into that launcher (KV_LAUNCHER_BUILD); launchers "
         "refuse a package whose executable carries another"}},
       {"secret", "version"},
       {{"APP_FOLDER", "the launcher's .app folder"},
        {"OUTPUT_FOLDER", "the folder the download server serves"}},
       "",
       launcher_package},
  };
  return all;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : commands())
    if (command.name == name) return &command;
  return nullptr;
}

// Wraps `text` at 78 columns, each line starting with `indent`.
std::string wrapped(std::string_view text, std::string_view indent) {
  std::string out, line(indent);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    auto word = text.substr(start, end - start);
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 78) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
    start = end + 1;
  }
  return out + line + "\n";
}

std::string overview() {
  std::string text =
      "kvl-publish: makes and checks releases of Kestrine Vell for its launchers.\n\n"
      "usage: kvl-publish COMMAND [OPTIONS] [ARGUMENTS]\n"
      "       kvl-publish COMMAND --help    (what a command does and each of its options)\n\n";
  for (const auto& command : commands()) {
    text += "  " + std::string(command.name) + " " + std::string(command.synopsis) + "\n";
    text += wrapped(command.summary, "      ");
  }
  return text +
         "\nA first release: kvl-publish keygen secret.key, build the launcher with the printed "
         "public key, then kvl-publish release --secret secret.key --version N \"Kestrine "
         "Vell.app\" site/.\n";
}

std::string help(const Command& command) {
  std::string text = "usage: kvl-publish " + std::string(command.name) + " " +
                     std::string(command.synopsis) + "\n\n" + wrapped(command.summary, "");
  if (!command.operands.empty() || !command.options.empty()) text += "\n";
  for (const auto& [name, meaning] : command.operands)
    text += "  " + std::string(name) + "\n" + wrapped(meaning, "      ");
  for (const auto& option : command.options) {
    text += "  --" + std::string(option.name) +
            (option.value.empty() ? "" : " " + std::string(option.value)) + "\n";
    text += wrapped(option.help, "      ");
  }
  text += "  --help\n      this text\n";
  if (!command.notes.empty()) text += "\n" + wrapped(command.notes, "");
  return text;
}

int usage_error(std::string_view command, const Usage& usage) {
  std::cerr << "kvl-publish" << (command.empty() ? "" : " ") << command << ": " << usage.problem
            << " (kvl-publish " << command << (command.empty() ? "" : " ")
            << "--help tells more)\n";
  return kUsage;
}

int failed(std::string_view command, const Error& error) {
  std::cerr << "kvl-publish" << (command.empty() ? "" : " ") << command << ": " << error.describe()
            << "\n";
  return kFailed;
}

std::expected<Arguments, Usage> parse(const Command& command, const std::vector<std::string>& raw) {
  Arguments out{.command = std::string(command.name)};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    if (!arg.starts_with("--") || arg == "--") {
      out.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    auto option = std::ranges::find(command.options, name, &Option::name);
    if (option == command.options.end()) return std::unexpected(Usage{"unknown option " + arg});
    std::string value;
    if (!option->value.empty()) {
      if (i + 1 >= raw.size()) return std::unexpected(Usage{arg + " needs a value"});
      value = raw[++i];
    }
    if (!out.options.emplace(name, value).second)
      return std::unexpected(Usage{arg + " is given twice"});
  }
  for (auto name : command.required)
    if (!out.has(name)) return std::unexpected(Usage{"--" + std::string(name) + " is required"});
  if (out.positional.size() != command.operands.size()) {
    std::string wanted;
    for (const auto& [operand, meaning] : command.operands)
      wanted += (wanted.empty() ? "" : " and ") + std::string(operand);
    return std::unexpected(Usage{std::string(command.name) + " takes " +
                                 (wanted.empty() ? "no arguments besides options" : wanted)});
  }
  return out;
}

std::expected<std::uint64_t, Usage> whole_number(const Arguments& args, std::string_view name) {
  std::string text = args.get(name).value_or("");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(
        Usage{"--" + std::string(name) + " must be a whole number, got \"" + text + "\""});
  return value;
}

// A build number launchers refuse is a refusal, not a usage mistake.
std::optional<Error> version_refusal(std::uint64_t version) {
  if (version >= 1 && version <= kv::release::kMaxVersion) return std::nullopt;
  return Error::plain("refused: --version must be 1 to 99999999999999, got " +
                      std::to_string(version) +
                      "; launchers refuse other build numbers "
                      "(\"Invalid build number\")");
}

std::expected<std::uint64_t, Usage> block_size(const Arguments& args) {
  if (!args.has("block-size")) return kv::publish::kContentDefined;
  auto size = whole_number(args, "block-size");
  if (size && (*size < 1 || *size > kv::publish::kMaxBlock))
    return std::unexpected(
        Usage{"--block-size must be 1 to 4194304 bytes, the most a "
              "manifest allows per block; got " +
              std::to_string(*size)});
  return size;
}

std::expected<double, Usage> unreferenced_share(const Arguments& args) {
  if (!args.has("unreferenced")) return kv::publish::kDefaultUnreferencedShare;
  std::string text = *args.get("unreferenced");
  double percent = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
  if (error != std::errc() || end != text.data() + text.size() || percent < 0 || percent > 100)
    return std::unexpected(
        Usage{"--unreferenced must be a percentage from 0 to 100, got \"" + text + "\""});
  return percent / 100;
}

std::expected<std::string, Usage> platform(const Arguments& args) {
  const auto& config = kv::shipped_config();
  std::string value = args.get("platform").value_or(config.platform);
  if (value != config.platform && value != config.launcher_platform())
    return std::unexpected(Usage{"--platform must be " + config.platform + " (the game) or " +
                                 config.launcher_platform() + " (a launcher package), got " +
                                 value});
  return value;
}

#define USAGE_TRY(declaration, expression)                                 \
  auto KV_CONCAT(usage_, __LINE__) = (expression);                         \
  if (!KV_CONCAT(usage_, __LINE__))                                        \
    return usage_error(args.command, KV_CONCAT(usage_, __LINE__).error()); \
  declaration = std::move(*KV_CONCAT(usage_, __LINE__))

#define FAILED_TRY(declaration, expression)                            \
  auto KV_CONCAT(result_, __LINE__) = (expression);                    \
  if (!KV_CONCAT(result_, __LINE__))                                   \
    return failed(args.command, KV_CONCAT(result_, __LINE__).error()); \
  declaration = std::move(*KV_CONCAT(result_, __LINE__))

int keygen(const Arguments& args) {
  const std::string& file = args.positional[0];
  auto key = kv::publish::SecretKey::generate();
  if (auto written = key.write(file); !written) return failed(args.command, written.error());
  std::cout << "public key: " << key.public_key().text() << ", compile it in as KV_RELEASE_KEY\n"
            << "secret key: written to " << file
            << " (readable by you alone; it signs every release: keep it off the download "
               "server and out of the repository)\n";
  return 0;
}

Result<kv::release::Key> public_key(const std::string& text) {
  return kv::context(kv::release::load_release_key(text),
                     "--key must be the 64 hexadecimal digits keygen printed");
}

int release(const Arguments& args) {
  FAILED_TRY(auto key, kv::publish::SecretKey::read(*args.get("secret")));
  USAGE_TRY(std::uint64_t version, whole_number(args, "version"));
  if (auto refused = version_refusal(version)) return failed(args.command, *refused);
  USAGE_TRY(std::uint64_t blocks, block_size(args));
  USAGE_TRY(double share, unreferenced_share(args));
  std::optional<kv::release::Notes> notes;
  if (auto file = args.get("notes")) {
    FAILED_TRY(notes, kv::publish::read_notes(*file));
  }
  kv::publish::GameRelease request{.source = args.positional[0],
                                   .output = args.positional[1],
                                   .version = version,
                                   .name = args.get("name").value_or(""),
                                   .block_size = blocks,
                                   .notes = std::move(notes),
                                   .compact = args.has("compact"),
                                   .unreferenced_share = share};
  FAILED_TRY(auto published, kv::publish::publish_game(kv::shipped_config(), key, request));
  const auto& made = published.release;
  std::cout << "published build " << made.version << ": " << published.archive.string() << " ("
            << kv::publish::readable_bytes(made.size) << " in " << made.chunks.size() << " blocks, "
            << made.unpacked << " bytes unpacked) and " << published.manifest.string() << "\n"
            << kv::publish::describe_making(published);
  if (published.previous)
    std::cout << kv::publish::describe_plan(kv::publish::plan_update(*published.previous, made));
  return 0;
}

// The checks a launcher runs on the archive of a manifest, for the game or a launcher.
Result<std::uint64_t> checked_unpacked(const fs::path& archive, const std::string& platform,
                                       std::uint64_t version, std::optional<std::uint64_t> given,
                                       const kv::publish::SecretKey& key) {
  const auto& config = kv::shipped_config();
  KV_TRY(std::uint64_t total, kv::publish::archive_unpacked(archive));
  std::uint64_t unpacked = given.value_or(total);
  if (platform == config.platform) {
    // The unpack needs room for the whole game: TMPDIR says where.
    std::error_code no_tmp;
    fs::path tmp = fs::temp_directory_path(no_tmp);
    if (no_tmp) return kv::fail(Error::system(no_tmp.value(), "find the temporary folder"));
    KV_TRY(auto work, kv::platform::StagingFolder::create(tmp, "kvl-publish-"));
    KV_CHECK(kv::publish::check_game_archive(archive, unpacked, work.path(), config));
    return unpacked;
  }
  if (unpacked != total)
    return kv::fail(Error::plain("refused: --unpacked is " + std::to_string(unpacked) +
                                 " but the package's entries add up to " + std::to_string(total) +
                                 " (\"Incorrect ZIP size\")"));
  KV_TRY(std::string bytes, kv::platform::read_file(archive, kv::launcher::kMaxPackage,
                                                    kv::platform::FinalLink::followed));
  KV_CHECK(kv::context(kv::launcher::check_package(bytes, version, key.public_key().text()),
                       "refused: every launcher would refuse this package, saying"));
  return unpacked;
}

int manifest(const Arguments& args) {
  FAILED_TRY(auto key, kv::publish::SecretKey::read(*args.get("secret")));
  USAGE_TRY(std::uint64_t version, whole_number(args, "version"));
  if (auto refused = version_refusal(version)) return failed(args.command, *refused);
  USAGE_TRY(std::uint64_t blocks, block_size(args));
  USAGE_TRY(std::string platform_key, platform(args));
  std::optional<std::uint64_t> given;
  if (args.has("unpacked")) {
    USAGE_TRY(given, whole_number(args, "unpacked"));
  }
  fs::path archive = args.positional[0];
  std::string name = args.get("name").value_or(archive.filename().string());
  if (!kv::release::valid_archive_name(name))
    return failed(args.command,
                  Error::plain("refused: the archive name " + name + " breaks the rule (" +
                               std::string(kv::publish::kNameRule) +
                               "); launchers refuse it. Rename the file or give --name"));
  FAILED_TRY(std::uint64_t unpacked, checked_unpacked(archive, platform_key, version, given, key));
  FAILED_TRY(auto described, kv::publish::describe_archive(archive, {.platform = platform_key,
                                                                     .version = version,
                                                                     .unpacked = unpacked,
                                                                     .block_size = blocks,
                                                                     .name = name}));
  FAILED_TRY(auto document, kv::publish::sign_checked(described, key));
  std::cout << kv::release::canonical(document) << "\n";
  return 0;
}

// A manifest the operator names: a link to one is read; no launcher takes a larger one.
Result<std::string> read_manifest_bytes(const fs::path& path) {
  return kv::platform::read_file(path, kv::release::kMaxDocument,
                                 kv::platform::FinalLink::followed);
}

Result<kv::release::Release> read_manifest(const fs::path& path, const kv::release::Key& key,
                                           const std::string& platform) {
  KV_TRY(std::string bytes, read_manifest_bytes(path));
  return kv::about(kv::release::verified(bytes, key, platform), path.string());
}

int plan(const Arguments& args) {
  USAGE_TRY(std::string platform_key, platform(args));
  FAILED_TRY(auto key, public_key(*args.get("key")));
  FAILED_TRY(auto old, read_manifest(args.positional[0], key, platform_key));
  FAILED_TRY(auto next, read_manifest(args.positional[1], key, platform_key));
  auto cost = kv::publish::plan_update(old, next);
  std::cout << (args.has("json") ? kv::publish::plan_json(cost) : kv::publish::describe_plan(cost));
  return 0;
}

int verify(const Arguments& args) {
  USAGE_TRY(std::string platform_key, platform(args));
  FAILED_TRY(auto key, public_key(*args.get("key")));
  FAILED_TRY(std::string bytes, read_manifest_bytes(args.positional[0]));
  FAILED_TRY(auto document, kv::about(kv::release::verified_document(bytes, key, platform_key),
                                      args.positional[0]));
  std::cout << kv::release::canonical(document) << "\n";
  return 0;
}

int seal(const Arguments& args) {
  if (auto sealed = kv::seal::write(args.positional[0]); !sealed)
    return failed(args.command, sealed.error());
  return 0;
}

int launcher_package(const Arguments& args) {
  FAILED_TRY(auto key, kv::publish::SecretKey::read(*args.get("secret")));
  USAGE_TRY(std::uint64_t version, whole_number(args, "version"));
  if (auto refused = version_refusal(version)) return failed(args.command, *refused);
  auto published = kv::publish::publish_launcher(kv::shipped_config(), key, version,
                                                 args.positional[0], args.positional[1]);
  if (!published) {
    Error error = std::move(published).error();
    // The rule that bites here: the package's executable names its own build and key.
    if (error.describe().find("Launcher build or public key mismatch") != std::string::npos)
      error = std::move(error).with(
          "refused: the launcher in " + args.positional[0] + " must carry build " +
          std::to_string(version) + " and the public key of " + *args.get("secret") +
          " (build it with -DKV_LAUNCHER_BUILD=" + std::to_string(version) +
          " -DKV_RELEASE_KEY=" + key.public_key().text() + "), or every launcher refuses it");
    return failed(args.command, error);
  }
  std::cout << published->package.string() << "\n" << published->manifest.string() << "\n";
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("", {"no command given"});
  std::string name = args.front();
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << overview();
    return 0;
  }
  const Command* command = find_command(name);
  if (!command) return usage_error("", {"unknown command \"" + name + "\""});
  args.erase(args.begin());
  if (std::ranges::find(args, "--help") != args.end() ||
      std::ranges::find(args, "-h") != args.end()) {
    std::cout << help(*command);
    return 0;
  }
  auto parsed = parse(*command, args);
  if (!parsed) return usage_error(command->name, parsed.error());
  return command->run(*parsed);
}

}  // namespace

// Whatever throws on the way, the command fails with one line that says so, never with
// an abort.
int main(int argc, char** argv) {
  auto ran = kv::guarded([&]() -> Result<int> { return run(argc, argv); });
  if (ran) return *ran;
  const Command* command = argc > 1 ? find_command(argv[1]) : nullptr;
  return failed(command ? command->name : "", ran.error());
}
