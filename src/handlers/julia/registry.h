#pragma once
// Reading Julia's General registry: the lines of a package server's
// registry list, and the UUID-to-name map of a registry snapshot (a gzip
// tarball whose top-level Registry.toml lists every package).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/io.h"
#include "base/result.h"

namespace tarnwick::handler {

// Package UUID (as Registry.toml writes it) to package name.
using juliaNameMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view juliaGeneralRegistryUUID = "23338594-aafe-5451-b93e-139f81909106";
// Registry.toml of the General registry is a few megabytes; anything past
// this is not a registry we can hold in memory on a client's behalf.
inline constexpr int64_t kJuliaMaxRegistryFile = int64_t{64} << 20;
// A line of the registry list, with its line feed.
inline constexpr size_t kJuliaMaxRegistryLine = size_t{64} << 10;

inline const base::Error errNoRegistryToml = base::Error::New("no Registry.toml in tarball");
inline const base::Error errRegistryLineTooLong = base::Error::New("registry list line exceeds 65536 bytes");

// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"
bool validJuliaUUID(std::string_view s);
// 40 to 64 lower-case hex digits.
bool validJuliaTreeHash(std::string_view s);

struct juliaRegistryRef {
  std::string uuid, hash;
};
// One line of the registry list: "/registry/<uuid>/<hash>", surrounding
// white space and the "/registry/" prefix optional; none unless both parts
// are well formed.
std::optional<juliaRegistryRef> parseRegistryLine(std::string_view line);
// The General registry's hash in a registry list: the first line naming it.
// Fails on an overlong line, or when no line names it.
base::Result<std::string> generalRegistryHash(std::string_view list);

// The names of Registry.toml: entries without a name are left out.
base::Result<juliaNameMap> parseRegistryToml(std::string_view toml);
// The same names, read by hand from a file in the one-line-per-package
// shape the registry tool writes; none for any other file, valid or not.
std::optional<juliaNameMap> scanRegistryToml(std::string_view toml);
// The same names through the general TOML parser alone.
base::Result<juliaNameMap> parseRegistryTomlDocument(std::string_view toml);
// The names of the top-level Registry.toml of a gzip tarball read as a
// stream; reading stops at that file.
base::Result<juliaNameMap> extractRegistryNames(base::Reader& gzipTarball);

}  // namespace tarnwick::handler
