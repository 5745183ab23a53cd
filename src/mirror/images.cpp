// Container images and Homebrew bottles: an item becomes an image
// reference and a platform filter, which the image mirrorer pulls into the
// cache through its own serving path.
#include <fmt/format.h>

#include "base/text.h"
#include "config/denylist.h"
#include "core/proxy.h"
#include "mirror/mirror.h"

namespace tarnwick::mirror {
namespace {

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Strips every leading and trailing slash: "//ghcr.io/org/" becomes "ghcr.io/org". An empty or
// all-slash text becomes empty.
std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isImageEcosystem(std::string_view ecosystem) { return ecosystem == "docker" || ecosystem == "oci"; }

// Each text is split at commas and each part is trimmed. Empty parts are skipped, so "linux/amd64,
// ,linux/arm64" yields two platforms in that order, and duplicates are kept. The first part that
// fails to parse fails the whole call. No texts at all gives an empty list.
base::Result<std::vector<handler::Platform>> ParsePlatforms(const std::vector<std::string>& texts) {
  std::vector<handler::Platform> out;
  for (const std::string& text : texts) {
    std::string_view rest = text;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = base::TrimSpace(rest.substr(0, comma));
      if (!part.empty()) {
        auto p = handler::ParsePlatform(part);
        if (!p) return base::Fail(p.error());
        out.push_back(std::move(*p));
      }
      if (comma == std::string_view::npos) break;
      // Stepping past the comma lets a trailing comma, as in "linux/amd64,", leave an empty last
      // part, which the empty check skips.
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

base::Result<std::pair<handler::ImageRef, std::vector<handler::Platform>>> imageRef(const PackageVersion& item) {
  auto platforms = ParsePlatforms(item.Platforms);
  if (!platforms) return base::Fail(platforms.error());
  handler::ImageRef ref;
  ref.Name = item.Name;
  // An empty version adds no reference, so References may end up empty or hold only an oci tag.
  if (!item.Version.empty()) ref.References.push_back(item.Version);
  const std::string repositoryURL = item.Qualifier("repository_url");
  if (item.Ecosystem == "docker" && repositoryURL.empty()) {
    // A first segment that looks like a host names the registry, as the
    // docker client reads image names.
    size_t slash = item.Name.find('/');
    if (slash != std::string::npos) {
      std::string_view first = std::string_view(item.Name).substr(0, slash);
      // "ghcr.io/org/app" and "localhost:5000/app" split off a registry, leaving names "org/app"
      // and "app". "library/nginx" stays whole, because "library" has neither "." nor ":".
      if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
        ref.Registry = std::string(first);
        ref.Name = item.Name.substr(slash + 1);
      }
    }
  }
  if (item.Ecosystem == "oci") {
    if (repositoryURL.empty()) return base::Fail("pkg:oci needs a repository_url qualifier");
    std::string tag = item.Qualifier("tag");
    // The tag becomes a second reference only when it differs from the version. An item with no
    // version and a tag gets only the tag.
    if (!tag.empty() && tag != item.Version) ref.References.push_back(tag);
    std::string arch = item.Qualifier("arch");
    // The arch qualifier applies only when no explicit platform was given. It fills only the
    // architecture, leaving os and variant empty.
    if (!arch.empty() && platforms->empty()) platforms->push_back(handler::Platform{"", arch, ""});
  }
  if (!repositoryURL.empty()) {
    std::string_view u = trimPrefix(trimPrefix(repositoryURL, "https://"), "http://");
    u = trimSlashes(u);
    size_t slash = u.find('/');
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : u.substr(slash + 1);
    // With no slash, substr(0, npos) is the whole text, so the entire URL becomes the registry.
    ref.Registry = std::string(u.substr(0, slash));
    if (!rest.empty()) {
      if (item.Ecosystem == "oci") ref.Name = std::string(rest);
      else ref.Name = fmt::format("{}/{}", rest, item.Name);
    }
  }
  return std::pair{std::move(ref), std::move(*platforms)};
}

// A reference that can't be built is still passed to mirrorImageRef as the prepared error. That
// way the denylist is asked first, and a denied item reports as denied rather than as malformed.
void Mirror::mirrorImage(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  auto prepared = imageRef(item);
  if (!prepared) return mirrorImageRef(ctx, t, item, {}, {}, prepared.error());
  mirrorImageRef(ctx, t, item, prepared->first, prepared->second, {});
}

void Mirror::mirrorBrew(const base::Context& ctx, progressTracker& t, const PackageVersion& item) {
  // Bottles are pulled as images, so both the image mirrorer and the bottle resolver must be set.
  if (!Images || !Bottles) {
    return recordFailure(t, base::Error::New("mirroring Homebrew bottles isn't available here"), item);
  }
  auto platforms = ParsePlatforms(item.Platforms);
  if (!platforms) return recordFailure(t, platforms.error(), item);
  // No bottle could be stored anyway: the formula is not looked up.
  if (const auto* off = dynamic_cast<const UnavailableImages*>(Images.get())) {
    return mirrorImageRef(ctx, t, item, {}, *platforms, base::Error::New(off->Reason));
  }
  // A resolution error is passed on as the prepared error rather than recorded here, so the
  // denylist is still checked first.
  auto ref = Bottles->BottleImage(ctx, item.Name, item.Version);
  if (!ref) return mirrorImageRef(ctx, t, item, {}, *platforms, ref.error());
  mirrorImageRef(ctx, t, item, *ref, *platforms, {});
}

// The order is fixed: denylist, then the prepared error, then the fetch. The image handler is
// called only for an item that passes both checks.
void Mirror::mirrorImageRef(const base::Context& ctx, progressTracker& t, const PackageVersion& item,
                            const handler::ImageRef& ref, const std::vector<handler::Platform>& platforms,
                            const base::Error& prepared) {
  // The image handler never sees the item's package URL, so the denylist is
  // asked here, before anything is fetched.
  if (proxy_ && proxy_->Denylist) {
    // The denylist sees "pkg:<ecosystem>/<name>@<version>" only. Qualifiers and platforms are not
    // part of the text.
    std::string text = item.String();
    if (proxy_->Denylist->Denied(text)) {
      return recordFailure(t, base::Errorf("{}: {}", handler::ErrVersionDenied, text), item);
    }
  }
  if (prepared) return recordFailure(t, prepared, item);
  auto [result, err] = Images->MirrorImage(ctx, ref, platforms);
  for (const std::string& w : result.Warnings) {
    logger_.Warn("mirror warning",
                 {{"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}, {"warning", w}});
  }
  // What was fetched before a failure stays in the cache, so it counts.
  t.bytes.fetch_add(result.Bytes);
  if (err) return recordFailure(t, err, item);
  // With no error, an image counts as completed only when at least one thing was fetched;
  // otherwise it counts as skipped.
  if (result.Fetched == 0) {
    t.skipped.fetch_add(1);
    logger_.Debug("already cached", {{"ecosystem", item.Ecosystem}, {"name", item.Name}, {"version", item.Version}});
    return;
  }
  t.completed.fetch_add(1);
  logger_.Info("mirrored", {{"ecosystem", item.Ecosystem},
                            {"name", item.Name},
                            {"version", item.Version},
                            {"size", result.Bytes}});
}

}  // namespace tarnwick::mirror
