#include "support/registry_conformance.h"

#include <algorithm>

#include "base/text.h"
#include "core/requests/go_path.h"

namespace testsupport {

std::vector<RegistryConformance> RegistryConformanceTable() {
  return {
      {.ecosystem = "npm",
       .fixtures = "registries/npm",
       .options = {},
       .present = "@tarn/streams",
       .missing = "@Tarn/No-Such",
       .packagePath = [](std::string_view name) { return "/" + std::string(name); }},
      {.ecosystem = "pypi",
       .fixtures = "registries/pypi",
       .options = {.notFoundBody = R"({"message": "Not Found"})"},
       .present = "requests",
       .missing = "No_Such.Project",
       .packagePath = [](std::string_view name) { return "/pypi/" + std::string(name) + "/json"; }},
      {.ecosystem = "gem",
       .fixtures = "registries/rubygems",
       .options = {.notFoundBody = "This rubygem could not be found.", .notFoundType = "text/plain"},
       .present = "nokogiri",
       .missing = "no-such-gem",
       .packagePath = [](std::string_view name) { return "/api/v1/gems/" + std::string(name) + ".json"; }},
      {.ecosystem = "cargo",
       .fixtures = "registries/cargo",
       .options = {.notFoundBody = R"({"errors":[{"detail":"Not Found"}]})"},
       .present = "serde",
       .missing = "no_such_crate",
       .packagePath = [](std::string_view name) { return "/api/v1/crates/" + std::string(name); }},
      {.ecosystem = "composer",
       .fixtures = "registries/packagist",
       .options = {.notFoundBody = R"({"status":"error","message":"Package not found"})"},
       .present = "monolog/monolog",
       .missing = "Acme/No-Such",
       .packagePath = [](std::string_view name) { return "/packages/" + std::string(name) + ".json"; }},
      {.ecosystem = "nuget",
       .fixtures = "registries/nuget",
       .options = {.notFoundBody = R"(<?xml version="1.0" encoding="utf-8"?><Error><Code>BlobNotFound</Code></Error>)",
                   .notFoundType = "application/xml"},
       .present = "Newtonsoft.Json",
       .missing = "No.Such.Package",
       .packagePath =
           [](std::string_view name) {
             return "/registration5-semver1/" + tarnwick::base::ToLower(name) + "/index.json";
           }},
      {.ecosystem = "golang",
       .fixtures = "registries/golang",
       .options = {.notFoundBody = "not found: module unknown", .notFoundType = "text/plain; charset=UTF-8"},
       .present = "github.com/BurntSushi/toml",
       .missing = "example.org/No-Such",
       .packagePath = [](std::string_view name) { return "/" + tarnwick::handler::goCaseEncode(name) + "/@v/list"; },
       .json = false},
      {.ecosystem = "maven",
       .fixtures = "registries/maven",
       .options = {.notFoundBody = "<html><body><h1>404 Not Found</h1></body></html>", .notFoundType = "text/html"},
       .present = "org.example:lib",
       .missing = "org.example:no-such",
       .packagePath =
           [](std::string_view name) {
             std::string path(name);
             std::replace(path.begin(), path.end(), '.', '/');
             std::replace(path.begin(), path.end(), ':', '/');
             return "/" + path + "/maven-metadata.xml";
           },
       .json = false},
      {.ecosystem = "swift",
       .fixtures = "registries/swift",
       .options = {.notFoundBody = R"({"detail":"package not found"})", .notFoundType = "application/problem+json"},
       .present = "mona.LinkedList",
       .missing = "Mona.No-Such",
       .packagePath =
           [](std::string_view name) {
             std::string path = tarnwick::base::ToLower(name);
             std::replace(path.begin(), path.end(), '.', '/');
             return "/" + path;
           }},
  };
}

}  // namespace testsupport
