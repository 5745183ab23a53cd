// Command dispatch: the first argument names a command; a first argument
// that is a flag goes to serve, the default command. Any other word is a
// mistake (a misspelt command, "help"), refused before anything is created.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/proxy/commands.h"

namespace tarnwick::cmd {
namespace {

constexpr std::string_view kUsage =
    "tarnwick proxy - Package registry caching proxy\n"
    "\n"
    "Usage: proxy [command] [flags]\n"
    "\n"
    "Commands:\n"
    "  serve    Start the proxy server (default)\n"
    "  stats    Show cache statistics\n"
    "  mirror   Pre-populate cache from PURLs, SBOMs, or registries\n"
    "  hosted   Push, list or delete packages on a running proxy\n"
    "\n"
    "Run 'proxy <command> -help' for more information on a command.\n"
    "\n"
    "Global Flags:\n"
    "  -version   Print version and exit\n"
    "  -help      Show this help message\n";

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"serve", runServe},
    {"stats", runStats},
    {"hosted", runHosted},
    {"mirror", runMirror},
};

}  // namespace

std::string versionLine() { return fmt::format("proxy {} ({})\n", kVersion, kCommit); }

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return runServe({});
  const std::string& first = args.front();
  for (const Command& c : kCommands) {
    if (first == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "-version" || first == "--version" || first == "version") {
    std::fputs(versionLine().c_str(), stdout);
    return 0;
  }
  if (first == "-h" || first == "-help" || first == "--help" || first == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 0;
  }
  if (first.starts_with('-')) return runServe(args);
  // Starting a server on the defaults here would create ./cache in whatever
  // directory the mistyped command was run from.
  std::fputs(fmt::format("proxy: unknown command {}\n\n", base::Quote(first)).c_str(), stderr);
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace tarnwick::cmd
