/*
 * Counts withheld versions while logging each at debug; on destruction it writes one info line
 * with the count, and skips it when nothing was withheld.
 */
#include "core/metadata/withheld_versions.h"

namespace tarnwick::handler {

withheldVersions::withheldVersions(base::Logger log, std::string_view ecosystem, base::Attr subject)
    : log_(std::move(log)), ecosystem_(ecosystem), subject_(std::move(subject)) {}

withheldVersions::~withheldVersions() {
  if (count_ == 0) return;
  log_.Info("cooldown: withheld versions", {{"ecosystem", ecosystem_}, subject_, {"count", count_}});
}

void withheldVersions::add(std::string_view msg, std::initializer_list<base::Attr> attrs) {
  ++count_;
  log_.Debug(msg, attrs);
}

}  // namespace tarnwick::handler
