// Bills of materials written to hurt: package URLs whose names climb out of
// a path, carry NUL or name another host end as refusals of their own item
// and never reach the registry as such; very large documents are read in
// bounded memory or refused with a clear error.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/log.h"
#include "core/fetch/fetcher.h"
#include "core/fetch/resolver.h"
#include "core/proxy.h"
#include "mirror/mirror.h"
#include "mirror/sources.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace {

using namespace tarnwick;

// Returns the peak resident set in KiB from the VmHWM line of /proc/self/status, or -1 when the
// file or line is missing; stol skips the blanks after the colon and stops before the unit.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A CycloneDX component in which only the purl varies.
std::string component(std::string_view purl) {
  return fmt::format(R"({{"type":"library","name":"x","version":"1.0.0","purl":"{}"}})", purl);
}

TEST(HostileSBOM, BadNamesAreRefusedPerItem) {
  tarnwick::testing::TempDir dir;
  testsupport::Upstream up;
  // The upstream answers 404 to every GET, so nothing could be stored even if a request got
  // through.
  up.Route("GET", "/*", {.status = 404, .body = "no"});
  auto db = database::OpenOrCreate((dir.path() / "proxy.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->MigrateSchema());
  auto store = storage::OpenBucket(base::Context(), "file://" + (dir.path() / "blobs").string());
  ASSERT_TRUE(store);
  auto resolver =
      std::make_shared<fetch::Resolver>(fetch::NewResolver({fetch::WithBaseURLs({{"npm", up.URL()}})}));
  net::Client c;
  auto proxy = handler::NewProxy(db->get(), store->get(), fetch::NewFetcher({fetch::WithHTTPClient(c)}), resolver,
                                 base::Logger(base::NewDiscardHandler()));
  auto m = mirror::Mirror::New(proxy, db->get(), store->get(), base::Logger(base::NewDiscardHandler()), 4);

  mirror::SBOMSource s;
  // Five purls: percent-encoded dot segments, an encoded NUL, an encoded slash inside the name,
  // dot segments in the version, and a scoped name of "..".
  s.Data = fmt::format(R"({{"bomFormat":"CycloneDX","specVersion":"1.5","components":[{},{},{},{},{}]}})",
                       component("pkg:npm/%2E%2E/%2E%2E/etc/passwd@1.0.0"), component("pkg:npm/a%00b@1.0.0"),
                       component("pkg:npm/evil.example%2F..%2Fx@1.0.0"),
                       component("pkg:npm/x@..%2F..%2Fy"), component("pkg:npm/%40s/..@1.0.0"));
  auto p = m->Run(base::Context(), s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Total, 5);
  EXPECT_EQ(p->Completed, 0);
  EXPECT_EQ(p->Failed, 5);
  for (const auto& e : p->Errors) EXPECT_FALSE(e.Error.empty()) << e.Name;
  // Any request that did reach the upstream must carry neither a parent step nor a NUL in its
  // target.
  for (const auto& r : up.Requests()) {
    EXPECT_EQ(r.target.find("/../"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find('\0'), std::string::npos) << r.target;
  }
  // Nothing was written outside the store, or in it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "etc"));
  size_t files = 0;
  if (std::filesystem::exists(dir.path() / "blobs")) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "blobs")) files += e.is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

TEST(HostileSBOM, AMillionComponentsInBoundedMemory) {
  std::string doc = R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[)";
  constexpr int kComponents = 1'000'000;
  // Each component is under 90 bytes, so one reservation holds the whole document.
  doc.reserve(static_cast<size_t>(kComponents) * 90);
  for (int i = 0; i < kComponents; ++i) {
    if (i) doc += ',';
    doc += fmt::format(R"({{"type":"library","name":"p{0}","version":"1.0.{0}","purl":"pkg:npm/p{0}"}})", i);
  }
  doc += "]}";
  // VmHWM only rises, so its growth across enumeration is how far the peak climbed while reading.
  const long before = peakKiB();
  mirror::SBOMSource s;
  s.Data = std::move(doc);
  int64_t n = 0;
  std::string last;
  // The callback only counts and keeps the last item's string form, so the checks show
  // completeness and order without holding a million items.
  auto st = s.Enumerate(base::Context(), [&](mirror::PackageVersion v) -> base::Status {
    ++n;
    last = v.String();
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(n, kComponents);
  EXPECT_EQ(last, "pkg:npm/p999999@1.0.999999");
  // The document is ~80 MB; reading it may take a few times that, not more.
  EXPECT_LT(peakKiB() - before, 600 * 1024);
}

TEST(HostileSBOM, DeepNestingAndHugeTextEndInClearErrors) {
  mirror::SBOMSource s;
  s.Name = "deep.json";
  s.Data = R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[)";
  // 100000 nested component arrays, none of them closed.
  for (int i = 0; i < 100000; ++i) s.Data += R"({"type":"library","name":"x","components":[)";
  auto st = s.Enumerate(base::Context(), [](mirror::PackageVersion) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing SBOM deep.json: ")) << st.error().Message();

  // 100 MB of one unterminated text.
  s.Data = R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[{"name":")" + std::string(100 << 20, 'a');
  st = s.Enumerate(base::Context(), [](mirror::PackageVersion) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing SBOM deep.json: ")) << st.error().Message();
}

}  // namespace
