#pragma once
// The SHA-256 an index declares for one distribution file, read from the
// documents that list the project's files: its simple page (the JSON form's
// "hashes", the "#sha256=" fragment of an HTML link) and its JSON API
// document (the "digests" of the file's record).
#include <string>
#include <string_view>

namespace tarnwick::pypi {

// Lower-case hex, or empty when the page lists no such file or declares no
// well-formed SHA-256 for it. json selects the page's form.
std::string SimplePageSHA256(std::string_view page, bool json, std::string_view filename);
// The same from a JSON API document: the version's "urls" first, then every
// release's files.
std::string JSONDocumentSHA256(std::string_view doc, std::string_view filename);
}  // namespace tarnwick::pypi
