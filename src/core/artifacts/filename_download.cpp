// The download route of handlers whose path carries only a file name: the
// handler turns the name into package and version, the core fetches or
// serves the file at the upstream base URL plus the request path.
#include "core/artifacts/serve.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"

namespace tarnwick::handler {

void Proxy::handleFilenameDownload(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                   std::string_view upstreamBaseURL, std::string_view suffix,
                                   std::string_view parseFailure, std::string_view fetchFailure,
                                   const filenameParser& parse) {
  std::string_view filename = r.PathValue("filename");
  if (!validRequestSegment(filename) || !filename.ends_with(suffix)) return net::Error(w, "invalid filename", 400);
  auto [name, version] = parse(filename);
  if (name.empty() || version.empty()) return net::Error(w, parseFailure, 400);
  if (!clientInputProblem(name).empty() || !clientInputProblem(version).empty())
    return net::Error(w, parseFailure, 400);
  log().Debug(std::string(ecosystem) + " download request",
              {{"name", name}, {"version", version}, {"filename", filename}});
  // The path as the handler sees it, after the router removed its prefix.
  // It arrived decoded, so it is escaped again: a "?" or "%" in a file name
  // must reach the upstream as part of the path, not as a query.
  std::string upstreamURL = std::string(upstreamBaseURL) + escapeUpstreamPath(r.Path);
  auto res = GetOrFetchArtifactFromURL(r.Context(), ecosystem, name, version, filename, upstreamURL);
  if (!res) return serveArtifactError(w, res.error(), fetchFailure);
  ServeArtifactRequest(w, &r, std::move(*res));
}

}  // namespace tarnwick::handler
