// kvl-publish: the operator's tool for making releases.
//
//   kvl-publish keygen SECRET_FILE
//   kvl-publish manifest --secret SECRET_FILE --platform PLATFORM --version N --unpacked BYTES
//                        [--block-size BYTES] [--name ARCHIVE_NAME] ARCHIVE
//   kvl-publish verify --key KEY_TEXT --platform PLATFORM MANIFEST
//   kvl-publish seal APP
//   kvl-publish launcher-package --secret SECRET_FILE --version N APP_FOLDER OUTPUT_FOLDER
//
// Exit status: 0 success, 1 the operation failed, 2 usage error.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "kv-codesign/seal.hpp"
#include "publish/launcher_package.hpp"
#include "publish/publish.hpp"

namespace {

using kv::Error;
using kv::Result;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage:\n"
    "  kvl-publish keygen SECRET_FILE\n"
    "  kvl-publish manifest --secret SECRET_FILE --platform PLATFORM --version N --unpacked BYTES\n"
    "                       [--block-size BYTES] [--name ARCHIVE_NAME] ARCHIVE\n"
    "  kvl-publish verify --key KEY_TEXT --platform PLATFORM MANIFEST\n"
    "  kvl-publish seal APP\n"
    "  kvl-publish launcher-package --secret SECRET_FILE --version N APP_FOLDER OUTPUT_FOLDER\n";

struct Usage {
  std::string problem;
};

// "--name value" options followed by positional arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

std::expected<Arguments, Usage> parse(const std::vector<std::string>& args,
                                      const std::vector<std::string>& known) {
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      out.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    if (std::ranges::find(known, name) == known.end())
      return std::unexpected(Usage{"unknown option " + arg});
    if (i + 1 >= args.size()) return std::unexpected(Usage{arg + " needs a value"});
    if (!out.options.emplace(name, args[++i]).second)
      return std::unexpected(Usage{arg + " given twice"});
  }
  return out;
}

std::expected<std::uint64_t, Usage> number(const Arguments& args, const std::string& name,
                                           std::optional<std::uint64_t> fallback = std::nullopt) {
  auto found = args.options.find(name);
  if (found == args.options.end()) {
    if (fallback) return *fallback;
    return std::unexpected(Usage{"--" + name + " is required"});
  }
  std::uint64_t value = 0;
  const std::string& text = found->second;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(Usage{"--" + name + " must be a whole number, got " + text});
  return value;
}

std::expected<std::string, Usage> required(const Arguments& args, const std::string& name) {
  auto found = args.options.find(name);
  if (found == args.options.end()) return std::unexpected(Usage{"--" + name + " is required"});
  return found->second;
}

int report(const Error& error) {
  std::cerr << kv::Notice::from(error).json() << "\n";
  return kFailed;
}

int usage(const Usage& problem) {
  std::cerr << "kvl-publish: " << problem.problem << "\n" << kUsageText;
  return kUsage;
}

int keygen(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("--")) return usage({"keygen takes one SECRET_FILE"});
  auto key = kv::publish::SecretKey::generate();
  if (auto written = key.write(args[0]); !written) return report(written.error());
  std::cout << key.public_key().text() << "\n";
  return 0;
}

struct ManifestRequest {
  std::string secret_file;
  std::string archive;
  kv::publish::ArchiveSpec spec;
};

#define USAGE_TRY(declaration, expression)                                                       \
  auto KV_CONCAT(usage_, __LINE__) = (expression);                                               \
  if (!KV_CONCAT(usage_, __LINE__)) return std::unexpected(KV_CONCAT(usage_, __LINE__).error()); \
  declaration = std::move(*KV_CONCAT(usage_, __LINE__))

std::expected<ManifestRequest, Usage> manifest_request(const std::vector<std::string>& raw) {
  USAGE_TRY(Arguments args,
            parse(raw, {"secret", "platform", "version", "unpacked", "block-size", "name"}));
  if (args.positional.size() != 1) return std::unexpected(Usage{"manifest takes one ARCHIVE"});
  ManifestRequest request{.archive = args.positional[0]};
  USAGE_TRY(request.secret_file, required(args, "secret"));
  USAGE_TRY(request.spec.platform, required(args, "platform"));
  USAGE_TRY(request.spec.version, number(args, "version"));
  USAGE_TRY(request.spec.unpacked, number(args, "unpacked"));
  USAGE_TRY(request.spec.block_size, number(args, "block-size", kv::publish::kDefaultBlock));
  if (request.spec.block_size < 1 || request.spec.block_size > kv::publish::kMaxBlock)
    return std::unexpected(
        Usage{"--block-size must be 1 to " + std::to_string(kv::publish::kMaxBlock)});
  if (auto name = args.options.find("name"); name != args.options.end())
    request.spec.name = name->second;
  return request;
}

int manifest(const std::vector<std::string>& raw) {
  auto request = manifest_request(raw);
  if (!request) return usage(request.error());
  auto key = kv::publish::SecretKey::read(request->secret_file);
  if (!key) return report(key.error());
  auto release = kv::publish::describe_archive(request->archive, request->spec);
  if (!release) return report(release.error());
  auto document = kv::publish::sign_checked(*release, *key);
  if (!document) return report(document.error());
  std::cout << kv::release::canonical(*document) << "\n";
  return 0;
}

int verify(const std::vector<std::string>& raw) {
  auto args = parse(raw, {"key", "platform"});
  if (!args) return usage(args.error());
  if (args->positional.size() != 1) return usage({"verify takes one MANIFEST"});
  auto key_text = required(*args, "key");
  auto platform = required(*args, "platform");
  if (!key_text) return usage(key_text.error());
  if (!platform) return usage(platform.error());
  std::ifstream in(args->positional[0], std::ios::binary);
  if (!in) return report(Error::plain("cannot open " + args->positional[0]));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto key = kv::release::load_release_key(*key_text);
  if (!key) return report(key.error());
  auto document = kv::release::verified_document(bytes.str(), *key, *platform);
  if (!document) return report(document.error());
  std::cout << kv::release::canonical(*document) << "\n";
  return 0;
}

// Seals a bundle in place, for the code-signature check of kv-codesign.
int seal(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("--")) return usage({"seal takes one APP"});
  if (auto sealed = kv::seal::write(args[0]); !sealed) return report(sealed.error());
  return 0;
}

int launcher_package(const std::vector<std::string>& raw) {
  auto args = parse(raw, {"secret", "version"});
  if (!args) return usage(args.error());
  if (args->positional.size() != 2)
    return usage({"launcher-package takes APP_FOLDER and OUTPUT_FOLDER"});
  auto secret_file = required(*args, "secret");
  if (!secret_file) return usage(secret_file.error());
  auto version = number(*args, "version");
  if (!version) return usage(version.error());
  auto key = kv::publish::SecretKey::read(*secret_file);
  if (!key) return report(key.error());
  auto published = kv::publish::publish_launcher(kv::shipped_config(), *key, *version,
                                                 args->positional[0], args->positional[1]);
  if (!published) return report(published.error());
  std::cout << published->package.string() << "\n" << published->manifest.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage({"no command"});
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "keygen") return keygen(args);
  if (command == "manifest") return manifest(args);
  if (command == "verify") return verify(args);
  if (command == "seal") return seal(args);
  if (command == "launcher-package") return launcher_package(args);
  return usage({"unknown command " + command});
}
