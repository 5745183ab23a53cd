#pragma once
// Repository URLs as registries write them (with version-control schemes,
// user names, "user@host:path" shorthands, ".git" suffixes, fragments,
// paths into the tree, pages sites) reduced to one form: the code-hosting
// site's https base, "/", owner, "/", repository. Pure text work over fixed
// tables; no requests. Every function returns empty text for no result.
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::urlparser {

// The normalised repository URL.
std::string Parse(std::string_view raw);
// Parse, but only for a URL on a known code-hosting site.
std::string CanonicalURL(std::string_view raw);
bool IsKnownHost(std::string_view raw);
// The first non-empty Parse result among the non-empty members.
std::string FirstRepoURL(std::span<const std::string> raws);
// "owner/repo".
std::string ExtractOwnerRepo(std::string_view raw);
std::string ExtractHost(std::string_view raw);
// The path after the host.
std::string ExtractPath(std::string_view raw);
// Host, "/" and path, without scheme, user, suffixes and decoration.
std::string Clean(std::string_view raw);

}  // namespace tarnwick::urlparser
