#pragma once
// The distribution registry (Debian's docker-registry) as a real upstream
// for end-to-end tests: started on a loopback port with its storage and its
// log in a folder of the test's own.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace testsupport {

inline constexpr std::string_view kDistributionRegistryBinary = "/usr/bin/docker-registry";

inline bool distributionRegistryInstalled() { return std::filesystem::exists(kDistributionRegistryBinary); }

// Starts the registry on 127.0.0.1:port, storing under dir/registry-data;
// on failure the reason is in the returned text.
inline std::string startDistributionRegistry(const tarnwick::testing::TempDir& dir, uint16_t port,
                                             ProxyProcess& registry) {
  const std::string cfg = dir.Write(
      "registry.yml", fmt::format("version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                                  "storage:\n  filesystem:\n    rootdirectory: {}/registry-data\n"
                                  "http:\n  addr: 127.0.0.1:{}\n",
                                  dir.path().string(), port));
  // Its own folder, so its log never shares another process's stderr file.
  dir.Write("registry/.keep", "");
  if (registry.Start(std::string(kDistributionRegistryBinary), dir.path() / "registry", port, {"serve", cfg})) return {};
  return "docker-registry did not start: " + slurp(dir.path() / "registry" / "stderr");
}

}  // namespace testsupport
