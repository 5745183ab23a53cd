#include "enrichment/records.h"

#include "base/text.h"
#include "enrichment/spdx/category.h"
#include "enrichment/spdx/expression.h"
#include "identity/vers/version.h"

namespace tarnwick::enrichment {

LicenseCategory CategorizeLicense(std::string_view license) {
  std::string_view t = base::TrimSpace(license);
  if (t.empty()) return LicenseUnknown;
  auto normalized = spdx::NormalizeExpressionLax(t);
  if (!normalized) return LicenseUnknown;
  // Copyleft is tested first, so "MIT OR GPL-3.0" counts as copyleft even though one choice is
  // permissive.
  if (spdx::HasCopyleft(*normalized)) return LicenseCopyleft;
  if (spdx::IsFullyPermissive(*normalized)) return LicensePermissive;
  return LicenseUnknown;
}

bool IsOutdated(std::string_view current, std::string_view latest) {
  current = base::TrimSpace(current);
  latest = base::TrimSpace(latest);
  if (current.empty() || latest.empty()) return false;
  return vers::CompareVersions(current, latest) < 0;
}

}  // namespace tarnwick::enrichment
