/*
 * Clears the cached copies of a version's files. The path segments are split into a package name
 * and a version, the version's package URL is resolved, its artifacts are listed, and each
 * matching stored upstream copy is cleared through the database. The answer is JSON with the URL
 * and the cleared names. Errors that server::writeUnavailable answers end the handler at once;
 * other database failures are logged and answered 500.
 */
#include "web/cache_delete.h"

#include <boost/json.hpp>

#include "base/log.h"
#include "base/url.h"
#include "server/json_response.h"
#include "server/package_path.h"
#include "store/database/db.h"
#include "web/package_pages.h"

namespace tarnwick::web {

void handleCacheDelete(database::DB& db, const base::Logger& logger, net::ResponseWriter& w, net::Request& r) {
  using server::writeError;
  auto segs = server::packagePathSegments(r);
  if (!segs) return writeError(w, 400, "BAD_REQUEST", segs.error().Message());
  // At least a name and a version are needed; the ecosystem comes from the route's path value, not
  // from these segments.
  if (segs->size() < 2) {
    return writeError(w, 400, "BAD_REQUEST", "path must be /api/cache/{ecosystem}/{name}/{version}");
  }
  // No stored-prefix resolution: the last segment is always the version.
  std::string name;
  // Every segment but the last is rejoined with "/": ["@scope","pkg","1.0.0"] gives name
  // "@scope/pkg" and version "1.0.0".
  for (size_t i = 0; i + 1 < segs->size(); i++) name += (i ? "/" : "") + (*segs)[i];
  const std::string& version = segs->back();
  const std::string filename = base::ParseQuery(r.RawQuery).values.Get("filename");

  auto found = cachedVersionPURL(db, r.PathValue("ecosystem"), name, version);
  // A lookup error that writeUnavailable does not answer falls through, and value_or then turns it
  // into the 404 below.
  if (!found && server::writeUnavailable(w, found.error())) return;
  const std::string versionPURL = found.value_or("");
  // An empty URL means no package row under this ecosystem and name.
  if (versionPURL.empty()) return writeError(w, 404, "NOT_FOUND", "package not found");
  auto artifacts = db.GetArtifactsByVersionPURL(versionPURL);
  if (!artifacts) {
    if (server::writeUnavailable(w, artifacts.error())) return;
    logger.Error("failed to list artifacts", {{"purl", versionPURL}, {"error", artifacts.error()}});
    return writeError(w, 500, "INTERNAL_ERROR", "failed to list artifacts");
  }
  boost::json::array deleted;
  std::string files;
  for (const database::Artifact& a : *artifacts) {
    if (!filename.empty() && a.Filename != filename) continue;
    // Rows with no storage path hold no cached copy and have nothing to clear.
    if (!a.StoragePath) continue;
    // Pushed archives: naming one explicitly is a 409, while a whole-version delete skips them
    // quietly.
    if (a.Source == "local") {
      if (!filename.empty()) {
        return writeError(w, 409, "CONFLICT", "pushed archives are deleted through /api/hosted");
      }
      continue;
    }
    // The clear matches the path read above: a copy stored anew meanwhile
    // is left alone. A row another request cleared first still counts.
    if (auto cleared = db.ClearArtifactCache(versionPURL, a.Filename, *a.StoragePath); !cleared) {
      if (server::writeUnavailable(w, cleared.error())) return;
      logger.Error("failed to delete cached artifact",
                   {{"purl", versionPURL}, {"filename", a.Filename}, {"error", cleared.error()}});
      return writeError(w, 500, "INTERNAL_ERROR", "failed to delete cached artifact");
    }
    deleted.emplace_back(a.Filename);
    // Space-joined names, used only in the log line below.
    files += (files.empty() ? "" : " ") + a.Filename;
  }
  // Reached when the filename matched nothing, or when every match was unstored or local.
  if (deleted.empty()) return writeError(w, 404, "NOT_FOUND", "no cached artifact matched");
  logger.Info("deleted cached artifacts", {{"purl", versionPURL}, {"files", "[" + files + "]"}});
  boost::json::object out;
  out["purl"] = versionPURL;
  out["deleted"] = std::move(deleted);
  server::writeJSON(w, out);
}

}  // namespace tarnwick::web
