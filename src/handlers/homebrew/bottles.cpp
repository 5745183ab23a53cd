// Bottle images for the mirror: a formula version's bottle is the image
// "homebrew/core/<formula path>" tagged with the version, plus the
// formula's revision and the bottle's rebuild when the version is the
// formula's current stable one (older versions keep their plain tag).
#include <re2/re2.h>

#include <algorithm>

#include "base/io.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "core/proxy.h"
#include "handlers/homebrew/handler.h"
#include "net/client.h"

namespace tarnwick::handler {
namespace {

namespace bj = base::json;

// Compiled before any request so a bad pattern stops the program at start,
// not a mirror job halfway.
const RE2& formulaPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9@+._-]*$");
  return re;
}
const RE2& versionPattern() {
  static const RE2 re("^[0-9A-Za-z][0-9A-Za-z._+-]*$");
  return re;
}
[[maybe_unused]] const bool compiled = [] {
  (void)formulaPattern();
  (void)versionPattern();
  return true;
}();

constexpr bj::Field kVersionsFields[] = {{"stable", bj::Type::String}};
constexpr bj::Record kVersions{kVersionsFields};
constexpr bj::Field kBottleStableFields[] = {{"rebuild", bj::Type::Int},
                                             {"files", bj::Type::Map, nullptr, bj::Type::Raw}};
constexpr bj::Record kBottleStable{kBottleStableFields};
constexpr bj::Field kBottleFields[] = {{"stable", bj::Type::Object, &kBottleStable}};
constexpr bj::Record kBottle{kBottleFields};
constexpr bj::Field kFormulaFields[] = {
    {"versions", bj::Type::Object, &kVersions},
    {"revision", bj::Type::Int},
    {"bottle", bj::Type::Object, &kBottle},
};
constexpr bj::Record kFormula{kFormulaFields};

class formulaVisitor : public bj::Visitor {
 public:
  explicit formulaVisitor(homebrewFormula& f) : f_(f) {}
  void String(const bj::Record& rec, int, std::string_view v) override {
    if (&rec == &kVersions) f_.StableVersion.assign(v);
  }
  void Int(const bj::Record& rec, int field, int64_t v) override {
    if (&rec == &kFormula) f_.Revision = v;
    if (&rec == &kBottleStable && field == 0) f_.BottleRebuild = v;
  }
  void MapKey(const bj::Record& rec, int, std::string_view) override {
    if (&rec == &kBottleStable) ++f_.BottleFiles;
  }
  void Null(const bj::Record& rec, int field) override {
    if (&rec == &kBottleStable && field == 1) f_.BottleFiles = 0;
  }

 private:
  homebrewFormula& f_;
};

}  // namespace

base::Result<homebrewFormula> decodeHomebrewFormula(std::string_view doc) {
  // The first JSON value is the document; a stream that ends inside it is
  // truncated.
  bj::Scanner scan(doc);
  if (auto st = scan.SkipValue(); !st) return base::Fail(st.error());
  homebrewFormula f;
  formulaVisitor v(f);
  if (auto st = bj::Decode(doc.substr(0, scan.Offset()), kFormula, v); !st) return base::Fail(st.error());
  return f;
}

base::Result<homebrewFormula> HomebrewHandler::fetchFormula(const base::Context& ctx,
                                                            std::string_view formula) const {
  static const net::Client fallback;
  const net::Client& client = proxy_->HTTPClient ? *proxy_->HTTPClient : fallback;
  net::ClientRequest req =
      net::NewClientRequest(ctx, "GET", apiUpstream_ + "/formula/" + std::string(formula) + ".json");
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "reading the Homebrew formula");
  // Closed on every path, through the limit once it is put around it.
  struct closer {
    base::ReadCloserPtr body;
    ~closer() {
      if (body) (void)body->Close();
    }
  } in{std::move(resp->Body)};
  if (resp->StatusCode == 404) return base::Failf("homebrew/core has no formula {}", base::Quote(formula));
  if (resp->StatusCode != 200) {
    return base::Failf("reading the Homebrew formula: upstream answered {}", resp->StatusCode);
  }
  // The limit ends the stream quietly, so a longer document reads as one
  // that stops too early.
  in.body = base::LimitReader(std::move(in.body), kMaxHomebrewFormulaSize);
  auto body = base::ReadAll(*in.body);
  if (!body) return base::Fail(body.error(), "reading the Homebrew formula");
  auto f = decodeHomebrewFormula(*body);
  if (!f) return base::Fail(f.error(), "reading the Homebrew formula");
  if (f->StableVersion.empty()) return base::Fail("reading the Homebrew formula: it has no stable version");
  return f;
}

base::Result<ImageRef> HomebrewHandler::BottleImage(const base::Context& ctx, std::string_view formula,
                                                    std::string_view version) const {
  if (!RE2::FullMatch(formula, formulaPattern())) {
    return base::Failf("invalid Homebrew formula name {}", base::Quote(formula));
  }
  if (!RE2::FullMatch(version, versionPattern())) {
    return base::Failf("invalid Homebrew version {}", base::Quote(version));
  }
  auto f = fetchFormula(ctx, formula);
  if (!f) return base::Fail(f.error());
  std::string tag(version);
  if (version == f->StableVersion) {
    if (f->BottleFiles == 0) return base::Failf("homebrew formula {} {} has no bottles", formula, version);
    if (f->Revision > 0) tag += "_" + std::to_string(f->Revision);
    if (f->BottleRebuild > 0) tag += "-" + std::to_string(f->BottleRebuild);
  }
  // Bottle images name versioned formulae as a path ("openssl@3" is
  // openssl/3) and spell "+" as "x", which image names cannot hold.
  std::string name = "homebrew/core/" + std::string(formula);
  std::replace(name.begin(), name.end(), '@', '/');
  std::replace(name.begin(), name.end(), '+', 'x');
  return ImageRef{"", std::move(name), {std::move(tag)}};
}

}  // namespace tarnwick::handler
