#pragma once
// CycloneDX XML checked against the standard's own XSDs by xmllint, so the
// XML documents the reader is tested with are the shape real tools write.
// Validation never touches the network (--nonet): the schemas import only
// files beside them.
#include <string>

namespace tarnwick::sbom::xsd {

struct Schemas {
  std::string dir;      // holds bom-<version>.SNAPSHOT.xsd
  std::string missing;  // why the check cannot run here: a tool not on PATH
};

// Installs the schemas on first use (a failed install fails the test).
Schemas CycloneDXSchemas();

// Empty when doc validates against the schema of `version`, else xmllint's
// report.
std::string ValidateCycloneDX(const Schemas& s, const std::string& version, const std::string& doc);

}  // namespace tarnwick::sbom::xsd
