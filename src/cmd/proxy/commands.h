#pragma once
// The commands of the proxy program. Each takes the arguments after its
// name and returns the process exit status.
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "config/config.h"

namespace tarnwick::cmd {

// Fixed when the program is built.
#ifndef TW_PROXY_VERSION
#define TW_PROXY_VERSION "v0.11.0"
#endif
#ifndef TW_PROXY_COMMIT
#define TW_PROXY_COMMIT "unknown"
#endif
inline constexpr const char* kVersion = TW_PROXY_VERSION;
inline constexpr const char* kCommit = TW_PROXY_COMMIT;

// The help of -storage-url: every scheme the storage layer opens.
inline constexpr const char* kStorageURLHelp = "Storage URL (file://, s3://, gs:// or azblob://)";

// Dispatches on the first argument (the program name excluded).
int Main(const std::vector<std::string>& args);

int runServe(const std::vector<std::string>& args);
int runStats(const std::vector<std::string>& args);
int runHosted(const std::vector<std::string>& args);
int runMirror(const std::vector<std::string>& args);

// The defaults when path is empty, else the file at path over them.
base::Result<config::Config> loadConfig(const std::string& path);
// The process logger on standard error: level debug, warn or error (any
// case; everything else is info), format json or text.
base::Logger setupLogger(std::string_view level, std::string_view format);

// "proxy v0.11.0 (unknown)\n"
std::string versionLine();

// A byte count as "512 B", "1.5 KB", "3.0 MB", … (1 KB = 1024 bytes).
std::string formatSize(int64_t n);

}  // namespace tarnwick::cmd
