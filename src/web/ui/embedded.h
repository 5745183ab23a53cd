#pragma once
// Files compiled into the program (templates, static files), found by their
// path below their tree: "layout/base.html", "vendor/tailwind.js".
#include <span>
#include <string_view>

namespace tarnwick::web {

struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};

}  // namespace tarnwick::web

namespace tarnwick::embedded {

// The template tree: layout/, components/ and pages/, sorted by path.
std::span<const web::EmbeddedFile> WebTemplates();
// The static tree served under /ui/static/, sorted by path.
std::span<const web::EmbeddedFile> WebStatic();
// docs/openapi.json.
std::string_view OpenAPIDocument();

}  // namespace tarnwick::embedded
