// The serve command. Its flags are parsed (so -version and flag errors
// behave as they will), but the HTTP server is not part of this build yet:
// the command says so and fails instead of pretending to serve.
#include <cstdio>

#include "base/flags.h"
#include "cmd/proxy/commands.h"

namespace tarnwick::cmd {

int runServe(const std::vector<std::string>& args) {
  base::FlagSet fs("serve");
  fs.String("config", "", "Path to configuration file (YAML or JSON)");
  fs.String("listen", "", "Address to listen on");
  fs.String("base-url", "", "Public URL of this proxy");
  fs.String("storage-url", "", "Storage URL (file:// or s3://)");
  fs.String("storage-path", "", "Path to artifact storage directory (deprecated, use -storage-url)");
  fs.String("database-driver", "", "Database driver: sqlite or postgres");
  fs.String("database-path", "", "Path to SQLite database file");
  fs.String("database-url", "", "PostgreSQL connection URL");
  fs.String("log-level", "", "Log level: debug, info, warn, error");
  fs.String("log-format", "", "Log format: text, json");
  fs.String("access-log", "", "Path to the JSONL access log");
  bool* version = fs.Bool("version", false, "Print version and exit");
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp) ? 0 : 2;
  if (*version) {
    std::fputs(versionLine().c_str(), stdout);
    return 0;
  }
  std::fputs("proxy: the serve command is not available in this build yet; 'proxy stats' reads an existing "
             "database\n",
             stderr);
  return 1;
}

}  // namespace tarnwick::cmd
