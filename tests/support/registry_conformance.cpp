/*
 * Builds the table of per-ecosystem conformance cases. Each entry names a fixture directory,
 * options that may set the not-found body and its content type, a package expected present and one
 * expected missing, and a function mapping a package name to the path requested upstream for it.
 * Eighteen of the twenty-seven missing names mix upper and lower case, so their paths show how
 * each mapping treats case. Some entries set json = false; the rest keep the default.
 */
#include "support/registry_conformance.h"

#include <algorithm>

#include "base/text.h"
#include "core/requests/go_path.h"

namespace testsupport {

// A fresh vector on each call. Designated initializers leave unnamed fields at their defaults, as
// in the entries whose options are empty and every entry without .json.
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
             // The name is lowered before it enters the path: "Newtonsoft.Json" requests
             // /registration5-semver1/newtonsoft.json/index.json, and the missing
             // "No.Such.Package" becomes no.such.package.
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
             // Both '.' and ':' become '/', so group and artifact turn into directories:
             // "org.example:lib" requests /org/example/lib/maven-metadata.xml, and
             // "org.example:no-such" requests /org/example/no-such/maven-metadata.xml.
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
             // Lowered first, then every dot becomes a slash: "mona.LinkedList" requests
             // /mona/linkedlist, and the missing "Mona.No-Such" requests /mona/no-such.
             std::string path = tarnwick::base::ToLower(name);
             std::replace(path.begin(), path.end(), '.', '/');
             return "/" + path;
           }},
      {.ecosystem = "githubactions",
       .fixtures = "registries/githubactions",
       .options = {.notFoundBody = R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})"},
       .present = "actions/checkout",
       .missing = "actions/No-Such",
       .packagePath = [](std::string_view name) { return "/repos/" + std::string(name); }},
      {.ecosystem = "clojars",
       .fixtures = "registries/clojars",
       .options = {.notFoundBody = "Not Found", .notFoundType = "text/plain"},
       .present = "org.clojure/data.json",
       .missing = "org.clojure/No-Such",
       .packagePath =
           [](std::string_view name) {
             // A name without a group is its own group.
             std::string n(name);
             // "org.clojure/data.json" keeps its form as /api/artifacts/org.clojure/data.json,
             // while a bare name "x" becomes /api/artifacts/x/x.
             return "/api/artifacts/" + (n.find('/') == std::string::npos ? n + "/" + n : n);
           }},
      {.ecosystem = "cocoapods",
       .fixtures = "registries/cocoapods",
       .options = {.notFoundBody = R"({"error":"No pod found with the specified name."})"},
       .present = "AFNetworking",
       .missing = "No-Such-Pod",
       .packagePath = [](std::string_view name) { return "/api/v1/pods/" + std::string(name); }},
      {.ecosystem = "cpan",
       .fixtures = "registries/cpan",
       .options = {.notFoundBody = R"({"code":404,"message":"Not found"})"},
       .present = "Moose",
       .missing = "No-Such-Dist",
       .packagePath =
           [](std::string_view name) {
             // Packages are asked for in their module form.
             std::string path = "/v1/module/";
             // Each '-' becomes "::" and other characters pass through unchanged: "No-Such-Dist"
             // requests /v1/module/No::Such::Dist, while "Moose" requests /v1/module/Moose.
             for (char c : name) path += c == '-' ? std::string("::") : std::string(1, c);
             return path;
           }},
      {.ecosystem = "deno",
       .fixtures = "registries/deno",
       .options = {.notFoundBody = R"({"code":"moduleNotFound","message":"module not found"})"},
       .present = "oak",
       .missing = "No_Such_Module",
       .packagePath = [](std::string_view name) { return "/v2/modules/" + std::string(name); }},
      {.ecosystem = "dub",
       .fixtures = "registries/dub",
       .options = {.notFoundBody = R"({"statusMessage":"Package not found"})"},
       .present = "vibe-d",
       .missing = "No-Such-Package",
       .packagePath = [](std::string_view name) { return "/api/packages/" + std::string(name); }},
      {.ecosystem = "elm",
       .fixtures = "registries/elm",
       .options = {.notFoundBody = "<h1>Not Found</h1>", .notFoundType = "text/html"},
       .present = "elm/core",
       .missing = "elm/No-Such",
       .packagePath = [](std::string_view name) { return "/packages/" + std::string(name) + "/releases.json"; }},
      {.ecosystem = "haxelib",
       .fixtures = "registries/haxelib",
       .options = {},
       .present = "lime",
       .missing = "No-Such-Lib",
       .packagePath = [](std::string_view name) { return "/api/3.0/package-info/" + std::string(name); }},
      {.ecosystem = "luarocks",
       .fixtures = "registries/luarocks",
       .options = {.notFoundBody = "<html><body>Not found</body></html>", .notFoundType = "text/html"},
       .present = "luasocket",
       .missing = "No-Such-Rock",
       .packagePath = [](std::string_view name) { return "/api/1/" + std::string(name); }},
      {.ecosystem = "nimble",
       .fixtures = "registries/nimble",
       .options = {},
       .present = "jester",
       .missing = "No_Such_Pkg",
       .packagePath = [](std::string_view name) { return "/api/packages/" + std::string(name); }},
      {.ecosystem = "terraform",
       .fixtures = "registries/terraform",
       .options = {.notFoundBody = R"({"errors":["Not Found"]})"},
       .present = "hashicorp/consul/aws",
       .missing = "hashicorp/No-Such/aws",
       .packagePath = [](std::string_view name) { return "/v1/modules/" + std::string(name); }},
      {.ecosystem = "hex",
       .fixtures = "registries/hex",
       .options = {.notFoundBody = R"({"status":404,"message":"Page not found"})"},
       .present = "jason",
       .missing = "no_such_package",
       .packagePath = [](std::string_view name) { return "/api/packages/" + std::string(name); }},
      {.ecosystem = "pub",
       .fixtures = "registries/pub",
       .options = {.notFoundBody = R"({"error":{"code":"NotFound","message":"Could not find `package \"x\"`."}})"},
       .present = "http",
       .missing = "no_such_package",
       .packagePath = [](std::string_view name) { return "/api/packages/" + std::string(name); }},
      {.ecosystem = "conda",
       .fixtures = "registries/conda",
       .options = {.notFoundBody = R"({"error": "Not Found"})"},
       .present = "numpy",
       .missing = "bioconda/no-such",
       .packagePath =
           [](std::string_view name) {
             // A name without '/' is put under the conda-forge channel: "numpy" requests
             // /package/conda-forge/numpy. The missing "bioconda/no-such" already names its
             // channel and requests /package/bioconda/no-such.
             return std::string(name.find('/') == name.npos ? "/package/conda-forge/" : "/package/") + std::string(name);
           }},
      {.ecosystem = "brew",
       .fixtures = "registries/homebrew",
       .options = {.notFoundBody = "<html><body>404</body></html>", .notFoundType = "text/html"},
       .present = "openssl@3",
       .missing = "no-such@2",
       .packagePath = [](std::string_view name) { return "/api/formula/" + std::string(name) + ".json"; }},
      {.ecosystem = "julia",
       .fixtures = "registries/julia",
       .options = {.notFoundBody = "404: Not Found", .notFoundType = "text/plain; charset=utf-8"},
       .present = "Example",
       .missing = "NoSuchPackage",
       .packagePath =
           [](std::string_view name) {
             // The first character, upper-cased, becomes a directory in front of the full name:
             // "Example" requests /E/Example/Package.toml, and "NoSuchPackage" requests
             // /N/NoSuchPackage/Package.toml.
             return "/" + tarnwick::base::ToUpperASCII(name.substr(0, 1)) + "/" + std::string(name) + "/Package.toml";
           },
       .json = false},
      {.ecosystem = "cran",
       .fixtures = "registries/cran",
       .options = {.notFoundBody = "<html><head><title>404 Not Found</title></head></html>", .notFoundType = "text/html"},
       .present = "ggplot2",
       .missing = "no.such.pkg",
       .packagePath = [](std::string_view name) { return "/web/packages/" + std::string(name) + "/DESCRIPTION"; },
       .json = false},
      {.ecosystem = "hackage",
       .fixtures = "registries/hackage",
       .options = {.notFoundBody = "404 Not Found\n", .notFoundType = "text/plain"},
       .present = "aeson",
       .missing = "no-such-package",
       .packagePath = [](std::string_view name) { return "/package/" + std::string(name) + "/preferred"; },
       .json = false},
  };
}

}  // namespace testsupport
