/*
 * Serves npm data by streaming the packument at <base>/<escaped name> through WalkPackument, which
 * fills a packumentHeader and hands each version member to a callback that decodes, skips or
 * stores it. FetchVersion and FetchDependencies decode just the requested version, and
 * FetchVersions decodes every one. FetchPackage decodes the one tagged latest, or the last one
 * seen when there is no tag, and FetchMaintainers skips them all. Times, tags and maintainers come
 * from the header and are read only after the stream ends, since they may follow "versions". Page
 * URLs point at the public website; only tarball URLs use the configured base.
 */
#include "registries/npm/npm.h"

#include <boost/json.hpp>

#include "base/time.h"
#include "base/url.h"
#include "identity/purl/build.h"
#include "registries/core/extract.h"
#include "registries/npm/packument.h"

namespace tarnwick::npm {

namespace {

// The package pages of the public website, whatever registry serves the data.
constexpr std::string_view kWebsite = "https://www.npmjs.com";

// A missing, empty or unparsable time gives the zero Time rather than an error.
base::Time publishedAt(const packumentHeader& h, std::string_view number) {
  auto it = h.Time.find(number);
  if (it == h.Time.end() || it->second.empty()) return {};
  auto t = base::ParseRFC3339(it->second);
  return t ? *t : base::Time{};
}

// vi is taken by reference and its engines and npm user are moved out, so it must not be read
// afterwards. Integrity prefers the SRI string and falls back to the SHA-1 sum: shasum "ab12"
// alone gives "sha1-ab12".
core::Version makeVersion(std::string number, versionInfo& vi, base::Time published) {
  core::Version v;
  v.Number = std::move(number);
  v.PublishedAt = published;
  v.Licenses = core::ExtractLicense(vi.License);
  if (!vi.Dist.Integrity.empty()) {
    v.Integrity = vi.Dist.Integrity;
  } else if (!vi.Dist.Shasum.empty()) {
    v.Integrity = "sha1-" + vi.Dist.Shasum;
  }
  // A non-empty deprecation message marks the version deprecated; the metadata key is written
  // either way.
  if (!vi.Deprecated.empty()) v.Status = core::VersionStatus::Deprecated;
  v.Metadata["deprecated"] = vi.Deprecated;
  v.Metadata["dist"] = ToJSON(vi.Dist);
  v.Metadata["engines"] = std::move(vi.Engines);
  // Absent optional parts become JSON null, so each of these metadata keys is present.
  v.Metadata["_npmUser"] = vi.NpmUser ? boost::json::value(std::move(*vi.NpmUser)) : nullptr;
  v.Metadata["tarball"] = vi.Dist.Tarball;
  v.Metadata["npm:attestations"] = vi.Dist.Attestations ? ToJSON(*vi.Dist.Attestations) : nullptr;
  v.Metadata["npm:signatures"] = ToJSON(vi.Dist.Signatures);
  v.Metadata["npm:contentPolicy"] = vi.ContentPolicy ? ToJSON(*vi.ContentPolicy) : nullptr;
  return v;
}

std::vector<core::Maintainer> maintainers(const packumentHeader& h) {
  std::vector<core::Maintainer> out;
  out.reserve(h.Maintainers.size());
  // The account name serves as both UUID and login.
  for (const maintainerInfo& m : h.Maintainers) out.push_back({.UUID = m.Name, .Login = m.Name, .Email = m.Email});
  return out;
}

// Empty when the packument has no "latest" tag.
std::string latestTag(const packumentHeader& h) {
  auto it = h.DistTags.find("latest");
  return it == h.DistTags.end() ? std::string() : it->second;
}

// Keeps the one version member whose key is `want`, skipping the others.
struct oneVersion {
  std::string_view want;
  versionInfo info;
  bool found = false;

  // Every member must be consumed. Non-matching ones, and later duplicates of the wanted number,
  // are skipped so that the decoder stays positioned on the next key.
  base::Status operator()(const packumentHeader&, const std::string& number, jsonstream::Decoder& dec) {
    if (found || number != want) return dec.SkipValue();
    found = true;
    return DecodeVersion(dec, info);
  }
};

}  // namespace

// ---- URLs ----

std::string URLs::Registry(std::string_view name, std::string_view version) const {
  std::string out = std::string(kWebsite) + "/package/" + std::string(name);
  if (!version.empty()) out += "/v/" + std::string(version);
  return out;
}

std::string URLs::Documentation(std::string_view name, std::string_view version) const {
  return Registry(name, version);
}

// The tarball name drops the scope: "@scope/pkg" at "1.0.0" gives
// "<base>/@scope/pkg/-/pkg-1.0.0.tgz". An empty version yields no URL.
std::string URLs::Download(std::string_view name, std::string_view version) const {
  if (version.empty()) return {};
  size_t slash = name.find('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return fmt::format("{}/{}/-/{}-{}.tgz", baseURL_, name, base, version);
}

std::string URLs::PURL(std::string_view name, std::string_view version) const {
  return purl::BuildPURLString("npm", name, version, "");
}

// ---- Registry ----

Registry::Registry(std::string_view baseURL, std::shared_ptr<const client::Client> c)
    : baseURL_(core::TrimBaseURL(baseURL, kDefaultURL)), client_(std::move(c)), urls_(baseURL_) {}

namespace {

// Shared by every fetch. The header is filled as a side effect, each version member goes to fn,
// and any stream failure is passed through core::NotFound with the ecosystem and name.
base::Status stream(const client::Client& c, const base::Context& ctx, std::string_view baseURL, std::string_view name,
                    packumentHeader& h, const VersionFunc& fn) {
  // A scoped name is one path segment: "@scope%2Fname".
  auto segment = core::EscapeRequestSegment(name);
  if (!segment) return base::Fail(segment.error());
  std::string url = std::string(baseURL) + "/" + *segment;
  base::Status st = c.StreamJSON(ctx, url, [&](jsonstream::Decoder& dec) { return WalkPackument(dec, h, fn); });
  if (!st) return base::Fail(core::NotFound(st.error(), kEcosystem, name));
  return st;
}

}  // namespace

base::Result<std::optional<core::Package>> Registry::FetchPackage(const base::Context& ctx, std::string_view name) const {
  packumentHeader h;
  versionInfo latest;
  bool decoded = false;
  // Versions met before "dist-tags" are kept raw until the latest is known.
  std::vector<std::pair<std::string, std::string>> raws;
  // Until "dist-tags" has been read, no latest is known, so every version member is kept as raw
  // text; afterwards only the first member named by the tag is decoded.
  base::Status st = stream(*client_, ctx, baseURL_, name, h,
                           [&](const packumentHeader& hdr, const std::string& number, jsonstream::Decoder& dec) -> base::Status {
                             auto tag = hdr.DistTags.find("latest");
                             if (tag == hdr.DistTags.end()) {
                               auto raw = dec.RawValue();
                               if (!raw) return base::Fail(raw.error());
                               raws.emplace_back(number, std::move(*raw));
                               return base::Ok();
                             }
                             if (decoded || number != tag->second) return dec.SkipValue();
                             decoded = true;
                             return DecodeVersion(dec, latest);
                           });
  if (!st) return base::Fail(st.error());

  const std::string latestNumber = latestTag(h);
  // Reached when "dist-tags" came after "versions" or has no "latest". For stored ["1.0", "2.0"]
  // with no tag, 2.0 is decoded. With a tag naming "3.0", nothing is decoded, and the package
  // keeps only header facts.
  if (!decoded && !raws.empty()) {
    // The last stored member of a number wins, as it would in a map; with no
    // "latest" tag the last version stored stands in, so the answer never
    // depends on anything but the document.
    const std::string* raw = nullptr;
    for (auto it = raws.rbegin(); it != raws.rend() && !raw; ++it) {
      if (it->first == latestNumber) raw = &it->second;
    }
    if (!raw && latestNumber.empty()) raw = &raws.back().second;
    if (raw) {
      if (auto ds = DecodeVersion(*raw, latest); !ds) return base::Fail(ds.error());
    }
  }

  core::Package p;
  p.Name = h.ID;
  // Version-level facts come from the latest version and fall back to the header where the header
  // has the same field.
  p.Description = latest.Description.empty() ? h.Description : latest.Description;
  // A homepage may be a string or an array. Only a string, or an array's first element when it is
  // a string, is taken.
  if (const auto* s = h.Homepage.if_string()) {
    p.Homepage = std::string(*s);
  } else if (const auto* a = h.Homepage.if_array(); a && !a->empty() && a->front().is_string()) {
    p.Homepage = std::string(a->front().get_string());
  }
  p.Repository = core::ExtractRepoURLWithFallback({&latest.Repository, &h.Repository});
  p.Licenses = core::ExtractLicense(latest.License);
  if (const auto* kw = latest.Keywords.if_array()) {
    for (const auto& k : *kw) {
      if (k.is_string() && !k.get_string().empty()) p.Keywords.emplace_back(k.get_string());
    }
  }
  // "@babel/core" gives namespace "babel"; unscoped names leave it empty.
  if (h.ID.starts_with('@') && h.ID.find('/') != std::string::npos) p.Namespace = h.ID.substr(1, h.ID.find('/') - 1);
  // This is the tag's number even when no version member with that number was found.
  p.LatestVersion = latestNumber;
  boost::json::object tags;
  for (const auto& [tag, v] : h.DistTags) tags[tag] = v;
  p.Metadata["dist-tags"] = std::move(tags);
  p.Metadata["funding"] = latest.Funding;
  // A funding entry is either a URL string or an object whose "url" is a string; other shapes add
  // nothing.
  auto fundingMember = [&](const boost::json::value& m) {
    if (const auto* s = m.if_string()) {
      core::AppendFundingLink(p.FundingLinks, *s);
    } else if (const auto* o = m.if_object()) {
      auto it = o->find("url");
      if (it != o->end() && it->value().is_string()) core::AppendFundingLink(p.FundingLinks, it->value().get_string());
    }
  };
  if (const auto* list = latest.Funding.if_array()) {
    for (const auto& m : *list) fundingMember(m);
  } else {
    fundingMember(latest.Funding);
  }
  p.Maintainers = maintainers(h);
  return p;
}

base::Result<std::vector<core::Version>> Registry::FetchVersions(const base::Context& ctx, std::string_view name) const {
  packumentHeader h;
  std::vector<core::Version> out;
  base::Status st = stream(*client_, ctx, baseURL_, name, h,
                           [&](const packumentHeader&, const std::string& number, jsonstream::Decoder& dec) -> base::Status {
                             // Every version is decoded in full, and a decode failure stops the
                             // stream.
                             versionInfo vi;
                             if (auto ds = DecodeVersion(dec, vi); !ds) return ds;
                             out.push_back(makeVersion(number, vi, {}));
                             return base::Ok();
                           });
  if (!st) return base::Fail(st.error());
  // "time" may come after "versions": times are applied once all is read.
  for (core::Version& v : out) v.PublishedAt = publishedAt(h, v.Number);
  return out;
}

base::Result<core::Version> Registry::FetchVersion(const base::Context& ctx, std::string_view name,
                                                   std::string_view version) const {
  packumentHeader h;
  oneVersion one{version};
  // std::ref makes the stream write into one itself rather than into a copy, so found and info can
  // be read here afterwards.
  base::Status st = stream(*client_, ctx, baseURL_, name, h, std::ref(one));
  if (!st) return base::Fail(st.error());
  if (!one.found) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
  // The number is the one asked for, which matched the member's key exactly.
  return makeVersion(std::string(version), one.info, publishedAt(h, version));
}

base::Result<std::vector<core::Dependency>> Registry::FetchDependencies(const base::Context& ctx, std::string_view name,
                                                                        std::string_view version) const {
  packumentHeader h;
  oneVersion one{version};
  base::Status st = stream(*client_, ctx, baseURL_, name, h, std::ref(one));
  if (!st) return base::Fail(st.error());
  if (!one.found) return base::Fail(client::NewNotFoundError(std::string(kEcosystem), std::string(name), std::string(version)));
  std::vector<core::Dependency> out;
  // Entries keep each map's own order: runtime first, then development, then optional. A name in
  // two maps appears twice, and only optional ones are flagged as optional.
  auto add = [&](const StringMap& m, std::string_view scope, bool optional) {
    for (const auto& [dep, req] : m) out.push_back({dep, req, std::string(scope), optional});
  };
  add(one.info.Dependencies, core::Scope::Runtime, false);
  add(one.info.DevDependencies, core::Scope::Development, false);
  add(one.info.OptionalDependencies, core::Scope::Optional, true);
  return out;
}

base::Result<std::vector<core::Maintainer>> Registry::FetchMaintainers(const base::Context& ctx,
                                                                       std::string_view name) const {
  packumentHeader h;
  base::Status st = stream(*client_, ctx, baseURL_, name, h,
                           [](const packumentHeader&, const std::string&, jsonstream::Decoder& dec) {
                             return dec.SkipValue();
                           });
  if (!st) return base::Fail(st.error());
  return maintainers(h);
}

core::Registration Registration() { return core::RegistrationOf<Registry>(kEcosystem, std::string(kDefaultURL)); }

}  // namespace tarnwick::npm
