#pragma once
// The ecosystems the UI knows by name, and how each is labelled and
// coloured wherever a page shows one.
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::web {

// The 22 ecosystems in the order the footer and the filters list them.
std::span<const std::string_view> supportedEcosystems();

// The display label: "deb" is "debian", "oci" is "container", any other
// name itself.
std::string_view ecosystemBadgeLabel(std::string_view ecosystem);

// Background and text colour classes (light and dark) of an ecosystem;
// gray for a name without colours of its own. Exact, case-sensitive match.
std::string_view ecosystemColorClasses(std::string_view ecosystem);

// The class attribute of a small badge and of a larger filter pill.
std::string ecosystemBadgeClasses(std::string_view ecosystem);
std::string ecosystemPillClasses(std::string_view ecosystem);

}  // namespace tarnwick::web
