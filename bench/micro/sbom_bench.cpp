// Bills of materials handed to the mirror can be large: a generated document
// of 100,000 components (package URLs, hashes, licences, references and a
// dependency graph), pretty-printed as CycloneDX JSON and XML, SPDX JSON and
// tag-value, read whole.
//
// Two figures per form, because a user meets both:
//  - BM_SBOM_First/<form>: what one `mirror` run pays. A fresh process reads
//    the document from a file and hands it to Parse, which keeps views into
//    it; each repetition is a new process, so none inherits memory an
//    earlier read already faulted in.
//    The child times itself from opening the file to holding the model, so
//    process start-up is not counted; bytes_per_second is read plus parse.
//    Counters: "read_MBps" (the file into memory), "parse_MBps" (Parse
//    alone), "cpu_MBps" (document bytes per CPU-second of Parse, user plus
//    system, which load moves less than wall time), "minflt" (page faults
//    Parse took), "peak_x" (peak resident memory Parse added, as a multiple
//    of the document: readers decode into the model while they parse, so
//    no document tree doubles the footprint).
//  - BM_SBOM_Steady/<form>: Parse again and again in one process (a server
//    reading job documents), after one untimed warm-up read. The document
//    stays the caller's, so the model copies the text it keeps.
// "target_x" is Parse's throughput over the form's goal on one core (at
// least 1 meets it).
//
//   build/bench/tw_bench_micro --benchmark_filter=SBOM
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "mirror/sbom/sbom.h"

// Declared here so BM_SBOM_First can copy the parent's whole environment into the child's before
// it appends the two variables the child looks for.
extern char** environ;

namespace {

// Each generated document has this many components and as many dependency entries; the child also
// treats a model with fewer packages than this as a failed read.
constexpr int kComponents = 100000;

// The product stays below about 2.7e14 for the largest i, far under 2^64, so it never wraps; the
// format pads it with leading zeros to 64 digits, and the generators always ask for all 64 and
// repeat it twice for the SHA-512 fields.
std::string hexOf(int i, int len) {
  std::string s = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ULL);
  return s.substr(0, len);
}

// Cycles through the five licences by i % 5, so every fifth component (i % 5 == 4) carries the
// compound OR expression instead of a single identifier.
const char* licenceOf(int i) {
  static const char* kLicences[] = {"MIT", "Apache-2.0", "BSD-3-Clause", "ISC", "MIT OR Apache-2.0"};
  return kLicences[i % 5];
}

std::string cycloneJSON() {
  std::string s = R"({
  "bomFormat": "CycloneDX",
  "specVersion": "1.5",
  "version": 1,
  "metadata": {
    "component": { "type": "application", "name": "bench-app", "version": "1.0.0" }
  },
  "components": [
)";
  for (int i = 0; i < kComponents; ++i) {
    std::string lic = licenceOf(i);
    // A compound licence has to be written as a CycloneDX expression; a single one goes in as a
    // licence id object.
    std::string licJSON = lic.find(" OR ") != std::string::npos
                              ? fmt::format(R"({{ "expression": "{}" }})", lic)
                              : fmt::format(R"({{ "license": {{ "id": "{}" }} }})", lic);
    // Versions are 1.(i % 97).(i % 13), e.g. i = 100 gives 1.3.9; bom-ref repeats the purl so the
    // dependency entries below can refer to it. Every element except the last gets a trailing
    // comma so the array stays valid JSON.
    s += fmt::format(R"(    {{
      "type": "library",
      "bom-ref": "pkg:npm/bench-pkg-{0}@1.{1}.{2}",
      "name": "bench-pkg-{0}",
      "version": "1.{1}.{2}",
      "description": "Generated component number {0} for the reader benchmark",
      "purl": "pkg:npm/bench-pkg-{0}@1.{1}.{2}",
      "hashes": [
        {{ "alg": "SHA-512", "content": "{3}{3}" }},
        {{ "alg": "SHA-256", "content": "{3}" }}
      ],
      "licenses": [ {4} ],
      "externalReferences": [
        {{ "type": "distribution", "url": "https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz" }},
        {{ "type": "vcs", "url": "git+https://code.example/bench/bench-pkg-{0}.git" }}
      ]
    }}{5}
)",
                     i, i % 97, i % 13, hexOf(i, 64), licJSON, i + 1 < kComponents ? "," : "");
  }
  s += "  ],\n  \"dependencies\": [\n";
  for (int i = 0; i < kComponents; ++i) {
    // Each component depends on exactly one other: i = 0 gives 1, i = 99999 gives 699994 % 100000
    // = 99994. It is never i itself, since 6i + 1 is odd and cannot be a multiple of 100000.
    int j = (i * 7 + 1) % kComponents;
    // The reference rebuilds component j's version with the same formula, so it matches the
    // bom-ref written for j above.
    s += fmt::format(R"(    {{ "ref": "pkg:npm/bench-pkg-{0}@1.{1}.{2}", "dependsOn": [ "pkg:npm/bench-pkg-{3}@1.{4}.{5}" ] }}{6}
)",
                     i, i % 97, i % 13, j, j % 97, j % 13, i + 1 < kComponents ? "," : "");
  }
  s += "  ]\n}\n";
  return s;
}

// Carries the same components, hashes, licences, references and graph as cycloneJSON, so the two
// CycloneDX forms differ only in syntax; XML needs no separators between elements.
std::string cycloneXML() {
  std::string s = R"(<?xml version="1.0" encoding="UTF-8"?>
<bom xmlns="http://cyclonedx.org/schema/bom/1.5" version="1">
  <metadata>
    <component type="application"><name>bench-app</name><version>1.0.0</version></component>
  </metadata>
  <components>
)";
  for (int i = 0; i < kComponents; ++i) {
    std::string lic = licenceOf(i);
    std::string licXML = lic.find(" OR ") != std::string::npos ? fmt::format("<expression>{}</expression>", lic)
                                                               : fmt::format("<license><id>{}</id></license>", lic);
    s += fmt::format(R"(    <component type="library" bom-ref="pkg:npm/bench-pkg-{0}@1.{1}.{2}">
      <name>bench-pkg-{0}</name>
      <version>1.{1}.{2}</version>
      <description>Generated component number {0} for the reader benchmark</description>
      <hashes>
        <hash alg="SHA-512">{3}{3}</hash>
        <hash alg="SHA-256">{3}</hash>
      </hashes>
      <licenses>{4}</licenses>
      <purl>pkg:npm/bench-pkg-{0}@1.{1}.{2}</purl>
      <externalReferences>
        <reference type="distribution"><url>https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz</url></reference>
        <reference type="vcs"><url>git+https://code.example/bench/bench-pkg-{0}.git</url></reference>
      </externalReferences>
    </component>
)",
                     i, i % 97, i % 13, hexOf(i, 64), licXML);
  }
  s += "  </components>\n  <dependencies>\n";
  for (int i = 0; i < kComponents; ++i) {
    // Same one-edge graph as the JSON form, nested as a dependency element inside the dependent's
    // element.
    int j = (i * 7 + 1) % kComponents;
    s += fmt::format(
        R"(    <dependency ref="pkg:npm/bench-pkg-{0}@1.{1}.{2}"><dependency ref="pkg:npm/bench-pkg-{3}@1.{4}.{5}"/></dependency>
)",
        i, i % 97, i % 13, j, j % 97, j % 13);
  }
  s += "  </dependencies>\n</bom>\n";
  return s;
}

std::string spdxJSON() {
  std::string s = R"({
  "spdxVersion": "SPDX-2.3",
  "dataLicense": "CC0-1.0",
  "SPDXID": "SPDXRef-DOCUMENT",
  "name": "bench-app",
  "documentNamespace": "https://sbom.example/bench-app-1.0.0",
  "creationInfo": { "created": "2026-01-01T00:00:00Z", "creators": [ "Tool: bench" ] },
  "packages": [
)";
  for (int i = 0; i < kComponents; ++i) {
    s += fmt::format(R"(    {{
      "SPDXID": "SPDXRef-Package-{0}",
      "name": "bench-pkg-{0}",
      "versionInfo": "1.{1}.{2}",
      "downloadLocation": "https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz",
      "homepage": "https://code.example/bench/bench-pkg-{0}",
      "licenseConcluded": "{4}",
      "licenseDeclared": "{4}",
      "copyrightText": "NOASSERTION",
      "description": "Generated component number {0} for the reader benchmark",
      "checksums": [
        {{ "algorithm": "SHA512", "checksumValue": "{3}{3}" }},
        {{ "algorithm": "SHA256", "checksumValue": "{3}" }}
      ],
      "externalRefs": [
        {{ "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": "pkg:npm/bench-pkg-{0}@1.{1}.{2}" }}
      ]
    }}{5}
)",
                     i, i % 97, i % 13, hexOf(i, 64), licenceOf(i), i + 1 < kComponents ? "," : "");
  }
  s += "  ],\n  \"relationships\": [\n";
  for (int i = 0; i < kComponents; ++i) {
    int j = (i * 7 + 1) % kComponents;
    s += fmt::format(
        R"(    {{ "spdxElementId": "SPDXRef-Package-{0}", "relationshipType": "DEPENDS_ON", "relatedSpdxElement": "SPDXRef-Package-{1}" }}{2}
)",
        i, j, i + 1 < kComponents ? "," : "");
  }
  s += "  ]\n}\n";
  return s;
}

// Tag-value has no nesting: each package is a run of tag lines ended by a blank line, the
// description is a <text> block spanning two lines, and all relationships follow after the last
// package.
std::string spdxTagValue() {
  std::string s = R"(SPDXVersion: SPDX-2.3
DataLicense: CC0-1.0
SPDXID: SPDXRef-DOCUMENT
DocumentName: bench-app
DocumentNamespace: https://sbom.example/bench-app-1.0.0
Creator: Tool: bench
Created: 2026-01-01T00:00:00Z

)";
  for (int i = 0; i < kComponents; ++i) {
    s += fmt::format(R"(PackageName: bench-pkg-{0}
SPDXID: SPDXRef-Package-{0}
PackageVersion: 1.{1}.{2}
PackageDownloadLocation: https://registry.example/bench-pkg-{0}/-/bench-pkg-{0}-1.{1}.{2}.tgz
PackageHomePage: https://code.example/bench/bench-pkg-{0}
PackageLicenseConcluded: {4}
PackageLicenseDeclared: {4}
PackageCopyrightText: NOASSERTION
PackageDescription: <text>Generated component number {0}
for the reader benchmark</text>
PackageChecksum: SHA512: {3}{3}
PackageChecksum: SHA256: {3}
ExternalRef: PACKAGE-MANAGER purl pkg:npm/bench-pkg-{0}@1.{1}.{2}

)",
                     i, i % 97, i % 13, hexOf(i, 64), licenceOf(i));
  }
  for (int i = 0; i < kComponents; ++i) {
    // The same i*7+1 edge as the other forms, written as one Relationship line per package.
    s += fmt::format("Relationship: SPDXRef-Package-{} DEPENDS_ON SPDXRef-Package-{}\n", i, (i * 7 + 1) % kComponents);
  }
  return s;
}

// Returns the number after the key's colon, e.g. "VmRSS:    12345 kB" gives 12345, because stol
// skips the leading whitespace and stops at " kB". Returns 0 when no line starts with the key.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen + 1));
  }
  return 0;
}

// Resets the peak resident size so VmHWM measures what follows alone.
void resetPeak() {
  // On Linux, writing 5 to clear_refs resets the process's peak resident size to its current
  // value. If the file cannot be opened nothing is reset, and VmHWM then still holds any earlier,
  // higher peak.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// One document form: the name used in benchmark and file names, the generator, and the Parse
// throughput goal in MB/s that target_x is measured against.
struct Form {
  const char* name;
  std::string (*generate)();
  double targetMBps;
};
const Form kForms[] = {
    {"CycloneDXJSON", cycloneJSON, 250},
    {"CycloneDXXML", cycloneXML, 120},
    {"SPDXJSON", spdxJSON, 250},
    {"SPDXTagValue", spdxTagValue, 250},
};
constexpr int kFormCount = sizeof(kForms) / sizeof(kForms[0]);

// Generates each form at most once per process and keeps it for both benchmarks; the child process
// never calls this, since it reads its document from the file.
const std::string& documentOf(int form) {
  static std::string docs[kFormCount];
  if (docs[form].empty()) docs[form] = kForms[form].generate();
  return docs[form];
}

// The documents as files, written once per run and removed at its end.
struct FileSet {
  std::string dir;
  std::string paths[kFormCount];
  FileSet() {
    const char* base = getenv("TW_TEST_TMP");
    // A non-empty TW_TEST_TMP overrides the system temporary directory; mkdtemp replaces the
    // trailing XXXXXX in place, which is why it gets the string's own buffer.
    dir = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) + "/sbombench-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
  }
  // Runs at static destruction, removing the directory together with every document written into
  // it.
  ~FileSet() { std::filesystem::remove_all(dir); }
  // Writes a form's file on first request only; a failed flush aborts, so a child is never pointed
  // at a truncated document.
  const std::string& pathOf(int form) {
    if (paths[form].empty()) {
      std::string p = dir + "/" + kForms[form].name;
      std::ofstream out(p, std::ios::binary);
      const std::string& doc = documentOf(form);
      out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
      if (!out.flush()) abort();
      paths[form] = p;
    }
    return paths[form];
  }
};
// A function-local static, so the directory is only made when BM_SBOM_First first runs; the child,
// filtered down to BM_SBOM_ChildRead, never makes one.
FileSet& files() {
  static FileSet f;
  return f;
}

// Decimal megabytes per second, 0 when no time was measured: 50,000,000 bytes in 0.2 s gives 250.
double mbps(size_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }

// A monotonic clock, so wall-clock adjustments during a run cannot make an interval negative.
double nowSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Usage {
  double cpu;  // user plus system seconds
  long minflt;
};
// Both fields are cumulative for this process only, so callers take the difference of two samples.
Usage usageNow() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_minflt};
}

// What the child reports through its pipe.
struct Report {
  // Plain fixed-size data, so it crosses the pipe as raw bytes in one write and one read; an empty
  // error string means success.
  double readSeconds, parseSeconds, parseCPUSeconds;
  long parseMinflt;
  double peakX;
  size_t bytes;
  char error[256];
};

constexpr const char* kChildFile = "TW_SBOM_BENCH_FILE";
constexpr const char* kChildFd = "TW_SBOM_BENCH_FD";

// Runs only inside the fresh process BM_SBOM_First starts.
void BM_SBOM_ChildRead(benchmark::State& state) {
  // Zeroed so that error stays empty unless a step below fills it in.
  Report rep{};
  for (auto _ : state) {
    double t0 = nowSeconds();
    // As the mirror command reads a document: the whole file into memory,
    // then Parse.
    auto read = tarnwick::base::ReadFile(getenv(kChildFile));
    if (!read) {
      std::snprintf(rep.error, sizeof rep.error, "%s", read.error().Message().c_str());
      // The loop is left with the error recorded, and the report is still written below so the
      // parent can show the message.
      break;
    }
    std::string doc = std::move(*read);
    // The peak is reset after the file is in memory, and the baseline is taken after the reset, so
    // the peak and the baseline both cover only what Parse adds on top of the loaded text.
    resetPeak();
    long before = statusKiB("VmRSS:");
    Usage u0 = usageNow();
    double t1 = nowSeconds();
    const size_t bytes = doc.size();
    // The text is moved in, so the model can keep views into this buffer rather than copy it.
    auto r = tarnwick::sbom::Parse(std::move(doc));
    double t2 = nowSeconds();
    Usage u1 = usageNow();
    long peak = statusKiB("VmHWM:");
    rep.readSeconds = t1 - t0;
    rep.parseSeconds = t2 - t1;
    rep.parseCPUSeconds = u1.cpu - u0.cpu;
    rep.parseMinflt = u1.minflt - u0.minflt;
    // Example: a peak of 300,000 KiB over a baseline of 200,000 KiB on a 51,200,000-byte document
    // gives 100,000 * 1024 / 51,200,000 = 2.0.
    rep.peakX = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(bytes);
    rep.bytes = bytes;
    if (!r) {
      std::snprintf(rep.error, sizeof rep.error, "%s", r.error().Message().c_str());
    } else if (r->Packages.size() < static_cast<size_t>(kComponents)) {
      std::snprintf(rep.error, sizeof rep.error, "packages missing");
    }
    benchmark::DoNotOptimize(r);
  }
  // The parent always sets this to 3; a short write aborts the child, which the parent sees as no
  // report at all.
  int fd = std::atoi(getenv(kChildFd));
  if (write(fd, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep)) abort();
}
// Registered only when both variables are set, which BM_SBOM_First arranges for its child; in an
// ordinary run the && stops before registering, so the child benchmark never appears.
[[maybe_unused]] const bool childRegistered = getenv(kChildFile) && getenv(kChildFd) &&
    benchmark::RegisterBenchmark("BM_SBOM_ChildRead", BM_SBOM_ChildRead)->Iterations(1) != nullptr;

void BM_SBOM_First(benchmark::State& state, int form) {
  const std::string& path = files().pathOf(form);
  Report rep{};
  for (auto _ : state) {
    int fds[2];
    // Both ends are close-on-exec so the child does not inherit them; the dup2 action below gives
    // it the write end as descriptor 3 only.
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    // The child's own benchmark output goes to /dev/null so it does not mix with the parent's
    // report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildFile) + "=" + path);
    env.push_back(std::string(kChildFd) + "=3");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Runs this same binary again, filtered so that only the child benchmark runs in it.
    std::string exe = "/proc/self/exe", filter = "--benchmark_filter=^BM_SBOM_ChildRead/";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or a child that dies without writing would leave the
    // read below blocked forever instead of seeing end of file.
    close(fds[1]);
    // The report is a few hundred bytes, within the size a pipe delivers in one piece, so anything
    // short of the full size means the child failed.
    ssize_t n = rc == 0 ? read(fds[0], &rep, sizeof rep) : -1;
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof rep)) {
      state.SkipWithError("the reading process reported nothing");
      return;
    }
    if (rep.error[0]) {
      state.SkipWithError(rep.error);
      return;
    }
    // Only the child's own read and parse count, not spawning the process or its start-up.
    state.SetIterationTime(rep.readSeconds + rep.parseSeconds);
  }
  // With one iteration per repetition, rep holds the one process this repetition ran, and every
  // counter describes that process.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rep.bytes));
  state.counters["doc_MB"] = static_cast<double>(rep.bytes) / 1e6;
  state.counters["read_MBps"] = mbps(rep.bytes, rep.readSeconds);
  state.counters["parse_MBps"] = mbps(rep.bytes, rep.parseSeconds);
  state.counters["cpu_MBps"] = mbps(rep.bytes, rep.parseCPUSeconds);
  state.counters["minflt"] = static_cast<double>(rep.parseMinflt);
  state.counters["peak_x"] = rep.peakX;
  // Example: parsing at 300 MB/s against a 250 MB/s goal gives 1.2, which meets the goal.
  state.counters["target_x"] = mbps(rep.bytes, rep.parseSeconds) / kForms[form].targetMBps;
}

void BM_SBOM_Steady(benchmark::State& state, int form) {
  const std::string& doc = documentOf(form);
  // Persists across repetitions, so each form is warmed once per process; a failed warm-up skips
  // the benchmark without timing anything.
  static bool warm[kFormCount];
  if (!warm[form]) {
    if (auto r = tarnwick::sbom::Parse(doc); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    warm[form] = true;
  }
  Usage u0 = usageNow();
  double t0 = nowSeconds();
  for (auto _ : state) {
    // The document is passed as a const reference and stays the caller's, unlike the child, which
    // hands its buffer over.
    auto r = tarnwick::sbom::Parse(doc);
    benchmark::DoNotOptimize(r);
  }
  // Timed around the whole loop and divided by the iteration count, giving wall seconds per Parse.
  double wall = (nowSeconds() - t0) / static_cast<double>(state.iterations());
  Usage u1 = usageNow();
  double perRead = (u1.cpu - u0.cpu) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["cpu_MBps"] = mbps(doc.size(), perRead);
  state.counters["minflt"] =
      static_cast<double>(u1.minflt - u0.minflt) / static_cast<double>(state.iterations());
  // target_x uses wall time per read, while cpu_MBps uses user plus system time per read.
  state.counters["target_x"] = mbps(doc.size(), wall) / kForms[form].targetMBps;
}

// Each repetition of First is one fresh process; the aggregates give the
// median and the spread over them.
[[maybe_unused]] const bool registered = [] {
  for (int f = 0; f < kFormCount; ++f) {
    // Manual time makes the child's reported read-plus-parse interval the measured time; five
    // single-iteration repetitions mean five fresh processes.
    benchmark::RegisterBenchmark((std::string("BM_SBOM_First/") + kForms[f].name).c_str(), BM_SBOM_First, f)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    // Real time is reported for the steady runs because the work stays in this one process.
    benchmark::RegisterBenchmark((std::string("BM_SBOM_Steady/") + kForms[f].name).c_str(), BM_SBOM_Steady, f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  return true;
}();

}  // namespace
