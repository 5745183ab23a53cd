#pragma once
// Python distributions and the pip that installs them, for tests that run
// real pip through the proxy.
#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

namespace testsupport {

// Writes a wheel with the standard library's zip writer, with a RECORD pip
// accepts:
//   python3 make_wheel.py OUT MODULE PROJECT VERSION REQUIRES SOURCE
// MODULE/__init__.py holds the text of the file SOURCE; REQUIRES may be
// empty.
inline constexpr std::string_view kMakeWheelScript = R"PY(import base64, hashlib, sys, zipfile
out, module, project, version, requires, source = sys.argv[1:7]
body = open(source).read()
info = f"{module}-{version}.dist-info"
meta = f"Metadata-Version: 2.1\nName: {project}\nVersion: {version}\n"
if requires:
    meta += f"Requires-Dist: {requires}\n"
files = {
    f"{module}/__init__.py": body.encode(),
    f"{info}/METADATA": meta.encode(),
    f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
def line(p, d):
    h = base64.urlsafe_b64encode(hashlib.sha256(d).digest()).rstrip(b"=").decode()
    return f"{p},sha256={h},{len(d)}"
files[f"{info}/RECORD"] = ("\n".join([line(p, d) for p, d in files.items()] + [f"{info}/RECORD,,"]) + "\n").encode()
with zipfile.ZipFile(out, "w") as z:
    for p, d in files.items():
        z.writestr(p, d)
)PY";

// An empty environment with pip in it, made once beside the test program:
// making one (pip unpacked into it) costs more than an install through the
// proxy. Empty when it cannot be made.
inline std::filesystem::path PipEnvironment() {
  std::filesystem::path dir = PreparedDir("pip-environment", "rm -rf env && python3 -m venv env");
  return dir.empty() ? dir : dir / "env";
}

}  // namespace testsupport
