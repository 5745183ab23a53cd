#pragma once
// The distribution registry (Debian's docker-registry) as a real upstream
// for end-to-end tests: started on a loopback port with its storage and its
// log in a folder of the test's own, and seeded through its push API.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "net/client.h"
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

// Pushes a blob to the registry at url through its upload API; its digest.
inline std::string pushRegistryBlob(const std::string& url, const std::string& repo, const std::string& bytes) {
  namespace net = tarnwick::net;
  const std::string digest = "sha256:" + tarnwick::base::SHA256Hex(bytes);
  net::Client c;
  net::ClientRequest post = net::NewClientRequest({}, "POST", url + "/v2/" + repo + "/blobs/uploads/");
  auto start = c.Do(post);
  EXPECT_TRUE(start && start->StatusCode == 202);
  if (!start) return digest;
  std::string location(start->Header.Get("Location"));
  (void)start->Body->Close();
  if (location.starts_with("/")) location = url + location;
  net::ClientRequest put = net::NewClientRequest(
      {}, "PUT", location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + digest);
  put.Header.Set("Content-Type", "application/octet-stream");
  put.SetBody(bytes);
  auto done = c.Do(put);
  EXPECT_TRUE(done && done->StatusCode == 201) << repo << " " << digest;
  if (done) (void)done->Body->Close();
  return digest;
}

// Pushes a manifest or index under ref (a tag or its digest); its digest.
inline std::string pushRegistryManifest(const std::string& url, const std::string& repo, const std::string& ref,
                                        std::string_view type, const std::string& body) {
  namespace net = tarnwick::net;
  net::Client c;
  net::ClientRequest put = net::NewClientRequest({}, "PUT", url + "/v2/" + repo + "/manifests/" + ref);
  put.Header.Set("Content-Type", type);
  put.SetBody(body);
  auto done = c.Do(put);
  EXPECT_TRUE(done && done->StatusCode == 201) << repo << " " << ref;
  if (done) (void)done->Body->Close();
  return "sha256:" + tarnwick::base::SHA256Hex(body);
}

}  // namespace testsupport
