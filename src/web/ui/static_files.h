#pragma once
// The file server of /ui/static/: the embedded static tree, typed by file
// extension, with byte ranges, a listing for a directory and 404 for
// anything else.
#include <span>

#include "net/request.h"
#include "net/response_writer.h"
#include "web/ui/embedded.h"

namespace tarnwick::web {

// Serves r.Path (the part below the mount) from files, paths relative to
// the tree's root ("vendor/tailwind.js"); directories are the prefixes of
// the paths.
net::Handler staticHandler(std::span<const EmbeddedFile> files);
net::Handler staticHandler();

// The version of the program's static tree, a hash of all its files: a URL
// with "?v=" and this version may be kept for ever (Cache-Control
// immutable). Every file also answers with a strong ETag (its content hash),
// 304 to a matching If-None-Match, and gzip, compressed once, when the
// client accepts it.
std::string_view staticVersion();

// The Content-Type of a file name by its extension; empty when unknown.
std::string_view contentTypeByExtension(std::string_view name);

}  // namespace tarnwick::web
