#pragma once
// Licence categories: how a licence may be reused, from a licence index
// carried in the program and decoded on first use.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::spdx {

// Category is one of the six index categories or "Unknown".
using Category = std::string;
inline constexpr std::string_view CategoryPermissive = "Permissive";
inline constexpr std::string_view CategoryCopyleftLimited = "Copyleft Limited";
inline constexpr std::string_view CategoryCopyleft = "Copyleft";
inline constexpr std::string_view CategoryFreeRestricted = "Free Restricted";
inline constexpr std::string_view CategorySourceAvailable = "Source-available";
inline constexpr std::string_view CategoryPublicDomain = "Public Domain";
inline constexpr std::string_view CategoryUnknown = "Unknown";

// LicenseCategory of one licence identifier; "Unknown" when the index lacks
// it (also after removing a trailing "-only" or "-or-later").
Category LicenseCategory(std::string_view id);
// HasCopyleft: some licence of the expression is copyleft (false when the
// text is no expression).
bool HasCopyleft(std::string_view expression);
// IsFullyPermissive: at least one licence, and every one permissive or
// public domain (false when the text is no expression).
bool IsFullyPermissive(std::string_view expression);
// ExtractLicenses is the distinct licence terms of a strictly parsed
// expression: identifier, "+" unless it ends with "-or-later", and
// " WITH <exception>"; references in their canonical text.
base::Result<std::vector<std::string>> ExtractLicenses(std::string_view expression);

bool IsCopyleft(std::string_view category);
bool IsPermissive(std::string_view category);

}  // namespace tarnwick::spdx
