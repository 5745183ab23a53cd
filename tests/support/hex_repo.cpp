/*
 * Builds a fake Hex repository from HexPackage descriptions and serves it on three loopback
 * servers: the repository, which serves signed package, names and versions documents and redirects
 * tarball requests; the CDN, which serves the tarballs; and the API, which lists releases as JSON.
 * Add builds the tarballs first, because each release's outer checksum in the signed package
 * document is the SHA-256 of its tarball. All three handlers and the accessors share one State
 * under its mutex, and documents are encoded by hand in protobuf wire format.
 */
#include "support/hex_repo.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "archives/builders.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/requests/request_paths.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace testsupport {

namespace tw = tarnwick;

// Base-128 varint, low seven bits first with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02, and a value of 127 or less is one byte.
std::string PBVarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string PBBytes(uint64_t field, std::string_view value) {
  // A length-delimited field: key (field << 3 | 2), byte length, then the bytes, so PBBytes(1,
  // "ab") is 0x0A 0x02 'a' 'b'.
  return PBVarint(field << 3 | 2) + PBVarint(value.size()) + std::string(value);
}

// Wire type 0, so the key is field << 3 followed by the value as a varint.
std::string PBVarintField(uint64_t field, uint64_t value) { return PBVarint(field << 3) + PBVarint(value); }

std::string HexPayload(const HexPackage& p, std::string_view repository,
                       const std::map<std::string, std::string>& outerChecksums) {
  std::string out;
  // One field 1 per release, in the order of p.releases.
  for (const HexRelease& rel : p.releases) {
    std::string r = PBBytes(1, rel.version);
    // Field 2 holds a digest of a string made from the name and version, not of any tarball
    // content.
    r += PBBytes(2, tw::base::Digest(tw::base::HashAlgorithm::SHA256, "inner " + p.name + rel.version));
    for (const HexDependency& d : rel.dependencies) {
      // Each dependency is a nested message: package, requirement and, in field 4, the package
      // name again.
      r += PBBytes(3, PBBytes(1, d.package) + PBBytes(2, d.requirement) + PBBytes(4, d.package));
    }
    // Field 5, the outer checksum, is written only for versions present in outerChecksums.
    if (auto it = outerChecksums.find(rel.version); it != outerChecksums.end()) r += PBBytes(5, it->second);
    out += PBBytes(1, r);
  }
  // The package name and the repository name follow all releases.
  out += PBBytes(2, p.name);
  out += PBBytes(3, repository);
  return out;
}

namespace {

// Renders s as an Erlang binary literal, e.g. <<"app">>, inserting s as given.
std::string erlString(std::string_view s) { return "<<\"" + std::string(s) + "\">>"; }

// A hex tarball (format 3) of an Erlang application named after the package.
std::string buildTarball(const HexPackage& p, const HexRelease& rel) {
  using tw::archives::testing::Gzip;
  using tw::archives::testing::Tar;
  using tw::archives::testing::TarFile;
  // The application lists kernel, stdlib and each dependency's package, and every dependency also
  // becomes an entry of requirements in metadata.config.
  std::string apps = "kernel, stdlib";
  std::string reqs;
  for (const HexDependency& d : rel.dependencies) {
    apps += ", " + d.package;
    if (!reqs.empty()) reqs += ",";
    reqs += "{" + erlString(d.package) + ",[{" + erlString("app") + "," + erlString(d.package) + "},{" +
            erlString("optional") + ",false},{" + erlString("requirement") + "," + erlString(d.requirement) + "}]}";
  }
  const std::string appSrc = "{application, " + p.name + ", [{description, \"test package\"}, {vsn, \"" + rel.version +
                             "\"}, {registered, []}, {applications, [" + apps + "]}, {env, []}, {modules, []}]}.\n";
  const std::string erl = "-module(" + p.name + ").\n-export([version/0]).\nversion() -> \"" + rel.version + "\".\n";
  const std::string contents = Gzip(Tar({TarFile{.name = "src/" + p.name + ".app.src", .content = appSrc},
                                         TarFile{.name = "src/" + p.name + ".erl", .content = erl}}));
  const std::string metadata =
      "{" + erlString("app") + "," + erlString(p.name) + "}.\n{" + erlString("build_tools") + ",[" +
      erlString("rebar3") + "]}.\n{" + erlString("description") + "," + erlString("test package") + "}.\n{" +
      erlString("files") + ",[" + erlString("src/" + p.name + ".app.src") + "," + erlString("src/" + p.name + ".erl") +
      "]}.\n{" + erlString("licenses") + ",[" + erlString("Apache-2.0") + "]}.\n{" + erlString("name") + "," +
      erlString(p.name) + "}.\n{" + erlString("requirements") + ",[" + reqs + "]}.\n{" + erlString("version") + "," +
      erlString(rel.version) + "}.\n";
  const std::string version = "3";
  // CHECKSUM is the uppercase hex SHA-256 of VERSION, metadata.config and contents.tar.gz
  // concatenated in that order.
  const std::string inner = tw::base::ToUpperASCII(tw::base::SHA256Hex(version + metadata + contents));
  // The outer tar is not gzipped; only contents.tar.gz inside it is.
  return Tar({TarFile{.name = "VERSION", .content = version}, TarFile{.name = "CHECKSUM", .content = inner},
              TarFile{.name = "metadata.config", .content = metadata},
              TarFile{.name = "contents.tar.gz", .content = contents}});
}

// Frees the key through OpenSSL when the owning unique_ptr releases it.
struct keyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

struct HexRepo::State {
  std::mutex mu;
  // The RSA key made in the constructor; it signs every document.
  std::unique_ptr<EVP_PKEY, keyDeleter> key;
  std::string publicKey;
  std::string cdn;
  std::map<std::string, HexPackage> packages;
  // payloads keep each package's unsigned payload, documents its signed, gzipped form served at
  // /packages/<name>.
  std::map<std::string, std::string> payloads, documents, tarballs;  // tarballs by file name

  // Signs with SHA-512 and the RSA key. The first EVP_DigestSign call, given no buffer, only
  // reports the maximum signature length; the second writes the signature and sets len to its real
  // size, to which sig is then shrunk. Any failure leaves sig empty and throws.
  std::string sign(std::string_view payload) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha512(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) ==
            1) {
      sig.resize(len);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
        sig.clear();
      }
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("signing failed");
    // The signed message: payload in field 1, signature in field 2.
    return PBBytes(1, payload) + PBBytes(2, sig);
  }

  std::string signedGzip(std::string_view payload) const { return tw::archives::testing::Gzip(sign(payload)); }

  // The names and versions documents of every package held.
  std::string names() const {
    std::string out;
    // Names come from the packages map, so they are sorted; both documents end with the repository
    // name hexpm in field 2.
    for (const auto& [name, p] : packages) out += PBBytes(1, PBBytes(1, name));
    return signedGzip(out + PBBytes(2, "hexpm"));
  }
  std::string versions() const {
    std::string out;
    for (const auto& [name, p] : packages) {
      std::string pkg = PBBytes(1, name);
      // A package's versions are listed in the order of its releases.
      for (const HexRelease& rel : p.releases) pkg += PBBytes(2, rel.version);
      out += PBBytes(1, pkg);
    }
    return signedGzip(out + PBBytes(2, "hexpm"));
  }

  static void notFound(tw::net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(404);
    (void)w.Write("not found");
  }

  // A file with an ETag and a 304 when the client holds it.
  static void send(tw::net::ResponseWriter& w, const tw::net::Request& r, const std::string& body,
                   std::string_view type) {
    // The ETag is the quoted MD5 hex of the body, so any change to the content, CorruptTarball
    // included, changes it.
    const std::string etag = "\"" + tw::base::MD5Hex(body) + "\"";
    w.Header().Set("ETag", etag);
    w.Header().Set("Content-Type", type);
    // A match gets 304 with no body and no Content-Length.
    if (tw::handler::ifNoneMatchHits(r.Header.Get("If-None-Match"), etag)) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    // HEAD gets the same headers, length included, without the body.
    if (r.Method != "HEAD") (void)w.Write(body);
  }

  void serveRepo(tw::net::ResponseWriter& w, const tw::net::Request& r) {
    // The lock is held for the whole answer, and names and versions are rebuilt and signed on
    // every request.
    std::lock_guard lk(mu);
    const std::string_view path = r.Path;
    if (path == "/names") return send(w, r, names(), "application/octet-stream");
    if (path == "/versions") return send(w, r, versions(), "application/octet-stream");
    if (path == "/public_key") return send(w, r, publicKey, "text/plain");
    if (path.starts_with("/packages/")) {
      // Offset 10 is the length of "/packages/"; the rest is the package name.
      auto it = documents.find(std::string(path.substr(10)));
      if (it == documents.end()) return notFound(w);
      return send(w, r, it->second, "application/octet-stream");
    }
    if (path.starts_with("/tarballs/")) {
      if (!tarballs.contains(std::string(path.substr(10)))) return notFound(w);
      // Tarballs are not sent from here: a known one is redirected to the same path on the CDN, so
      // one download shows up in both Hits and CDNHits.
      w.Header().Set("Location", cdn + std::string(path));
      w.WriteHeader(302);
      return;
    }
    notFound(w);
  }

  void serveCDN(tw::net::ResponseWriter& w, const tw::net::Request& r) {
    std::lock_guard lk(mu);
    const std::string_view path = r.Path;
    auto it = path.starts_with("/tarballs/") ? tarballs.find(std::string(path.substr(10))) : tarballs.end();
    if (it == tarballs.end()) return notFound(w);
    send(w, r, it->second, "application/octet-stream");
  }

  void serveAPI(tw::net::ResponseWriter& w, const tw::net::Request& r) {
    std::lock_guard lk(mu);
    const std::string_view path = r.Path;
    // Offset 14 is the length of "/api/packages/".
    auto it = path.starts_with("/api/packages/") ? packages.find(std::string(path.substr(14))) : packages.end();
    if (it == packages.end()) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      (void)w.Write(R"({"status":404,"message":"Page not found"})");
      return;
    }
    std::string body = R"({"name":")" + it->first + R"(","releases":[)";
    // Newest first, as the API lists them.
    for (auto rel = it->second.releases.rbegin(); rel != it->second.releases.rend(); ++rel) {
      if (rel != it->second.releases.rbegin()) body += ",";
      // Each release reports has_docs false; version and published are inserted as given.
      body += R"({"version":")" + rel->version + R"(","has_docs":false,"inserted_at":")" + rel->published + R"("})";
    }
    body += "]}";
    send(w, r, body, "application/json; charset=utf-8");
  }
};

HexRepo::HexRepo() : st_(std::make_shared<State>()) {
  // A fresh 2048-bit RSA key per repository; the PEM form of its public half is what /public_key
  // serves and PublicKey returns.
  st_->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (!st_->key) throw std::runtime_error("RSA key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, st_->key.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  st_->publicKey.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  // Read before the routes are set so tarball redirects can name the CDN.
  st_->cdn = cdn_.URL();
  // The routes capture the shared State rather than this, so a handler still running keeps State
  // alive.
  auto st = st_;
  repo_.Route("GET", "/*", [st](tw::net::ResponseWriter& w, tw::net::Request& r) { st->serveRepo(w, r); });
  api_.Route("GET", "/*", [st](tw::net::ResponseWriter& w, tw::net::Request& r) { st->serveAPI(w, r); });
  cdn_.Route("GET", "/*", [st](tw::net::ResponseWriter& w, tw::net::Request& r) { st->serveCDN(w, r); });
}

HexRepo::~HexRepo() = default;

void HexRepo::Add(const HexPackage& p) {
  std::lock_guard lk(st_->mu);
  std::map<std::string, std::string> outer;
  // Tarballs are built first because their SHA-256 digests become the outer checksums in the
  // payload. Re-adding a name replaces its documents, while tarballs of versions it no longer
  // lists stay servable.
  for (const HexRelease& rel : p.releases) {
    std::string tar = buildTarball(p, rel);
    outer[rel.version] = tw::base::Digest(tw::base::HashAlgorithm::SHA256, tar);
    // Stored as name-version.tar, the file name clients request under /tarballs/.
    st_->tarballs[p.name + "-" + rel.version + ".tar"] = std::move(tar);
  }
  std::string payload = HexPayload(p, "hexpm", outer);
  st_->documents[p.name] = st_->signedGzip(payload);
  st_->payloads[p.name] = std::move(payload);
  st_->packages[p.name] = p;
}

std::string HexRepo::URL() const { return repo_.URL(); }
std::string HexRepo::APIURL() const { return api_.URL(); }
std::string HexRepo::CDNURL() const { return cdn_.URL(); }
std::string HexRepo::PublicKey() const { return st_->publicKey; }

std::string HexRepo::Document(std::string_view name) const {
  std::lock_guard lk(st_->mu);
  // at throws std::out_of_range for a package that was never added; Payload and Tarball do the
  // same.
  return st_->documents.at(std::string(name));
}
std::string HexRepo::Payload(std::string_view name) const {
  std::lock_guard lk(st_->mu);
  return st_->payloads.at(std::string(name));
}
std::string HexRepo::Tarball(std::string_view name, std::string_view version) const {
  std::lock_guard lk(st_->mu);
  return st_->tarballs.at(std::string(name) + "-" + std::string(version) + ".tar");
}
void HexRepo::CorruptTarball(std::string_view name, std::string_view version) {
  std::lock_guard lk(st_->mu);
  // The appended bytes make the served tarball's SHA-256 differ from the outer checksum already
  // signed into the package document.
  st_->tarballs.at(std::string(name) + "-" + std::string(version) + ".tar") += "tampered";
}

namespace {
int hitsOf(const Upstream& up, std::string_view path) {
  int n = 0;
  for (const auto& req : up.Requests()) {
    std::string_view target = req.target;
    // Counts targets whose part before any '?' equals path exactly; a target with no '?' is
    // compared whole.
    if (target.substr(0, target.find('?')) == path) ++n;
  }
  return n;
}
}  // namespace

int HexRepo::Hits(std::string_view path) const { return hitsOf(repo_, path); }
int HexRepo::APIHits(std::string_view path) const { return hitsOf(api_, path); }
int HexRepo::CDNHits(std::string_view path) const { return hitsOf(cdn_, path); }
std::vector<SeenRequest> HexRepo::Requests() const { return repo_.Requests(); }
// Wraps any payload in the same signed message the served documents use, without the gzip layer.
std::string HexRepo::Sign(std::string_view payload) const { return st_->sign(payload); }

}  // namespace testsupport
