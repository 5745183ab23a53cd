/*
 * Checks that npm and xmllint are on PATH. It installs the CycloneDX schemas once per process by
 * running a shell script into a folder beside the test binary. It validates each document by
 * writing it to a scratch file and running xmllint against that version's XSD. CycloneDXSchemas
 * supplies the dir that ValidateCycloneDX reads.
 */
#include "mirror/sbom/integration/cyclonedx_schemas.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tarnwick::sbom::xsd {

namespace fs = std::filesystem;

namespace {

// command -v exits with status 0 only when the tool is found. Its output is discarded.
bool onPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Collects the command's standard output. If popen fails, status is left as the caller set it, so
// callers start at -1 and read that as failure.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

// Documents go to a fresh folder under the test area, removed at exit.
const fs::path& scratchDir() {
  struct folder {
    fs::path path;
    folder() {
      std::string base = getenv("TW_TEST_TMP") ? getenv("TW_TEST_TMP") : fs::temp_directory_path().string();
      std::string tmpl = base + "/cdx-schema-XXXXXX";
      if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~folder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  };
  // A function-local static creates one folder per process, and its destructor removes the folder
  // at exit.
  static const folder f;
  return f.path;
}

}  // namespace

Schemas CycloneDXSchemas() {
  Schemas s;
  for (const char* tool : {"npm", "xmllint"}) {
    if (!onPath(tool)) {
      s.missing = std::string(tool) + " is not on PATH; checking CycloneDX XML against the XSDs needs it";
      return s;
    }
  }
  // Beside the test program, inside the build folder, so it survives between runs.
  static const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path() / "cyclonedx-schemas";
  static std::once_flag once;
  static int status = -1;
  static std::string log;
  // The install runs at most once. Later callers reuse its status and log, so a failed install
  // fails every test that asks for the schemas.
  std::call_once(once, [] {
    log = run("bash '" TW_SOURCE_DIR "/tests/mirror/sbom/cyclonedx_schemas.sh' '" + cache.string() + "' 2>&1", status);
  });
  if (status != 0) {
    ADD_FAILURE() << "installing the CycloneDX schemas failed:\n" << log;
    return s;
  }
  s.dir = (cache / "node_modules/@cyclonedx/cyclonedx-library/res/schema").string();
  return s;
}

std::string ValidateCycloneDX(const Schemas& s, const std::string& version, const std::string& doc) {
  // The counter gives each document its own file.
  static int n = 0;
  fs::path file = scratchDir() / ("bom-" + std::to_string(++n) + ".xml");
  std::ofstream(file, std::ios::binary) << doc;
  int status = -1;
  std::string out = run("xmllint --noout --nonet --schema '" + s.dir + "/bom-" + version + ".SNAPSHOT.xsd' '" +
                            file.string() + "' 2>&1",
                        status);
  // On success, xmllint's output is dropped, and an empty string means the document is valid.
  return status == 0 ? std::string() : out;
}

}  // namespace tarnwick::sbom::xsd
