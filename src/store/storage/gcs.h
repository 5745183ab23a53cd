#pragma once
// A small client of the Google Cloud Storage JSON API: media upload and
// download, object metadata, delete, paged listing, and V2 signed URLs
// signed with a service account's RSA key or through the IAM signBlob call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::net {
class Client;
}

namespace tarnwick::gcs {

inline const base::Error ErrObjectNotFound = base::Error::New("gcs object not found");
inline const base::Error ErrCannotSign = base::Error::New("signed gcs URLs not supported by current credentials");

struct ObjectInfo {
  std::string Name;
  int64_t Size = 0;
  base::Time ModTime;
};

// Where the client looks for credentials and services, and how long it
// waits for them. The defaults are the public endpoints; tests and unusual
// deployments point them elsewhere. The endpoints of impersonation and of
// workload identity federation come from the credentials file itself.
struct Endpoints {
  std::string Storage = "https://storage.googleapis.com";
  std::string IAMCredentials = "https://iamcredentials.googleapis.com";
  // The instance metadata server, asked only when no credentials file is
  // found; empty: never asked. GCE_METADATA_HOST overrides it.
  std::string MetadataHost = "169.254.169.254";
  // How long one token exchange (all its requests) may take.
  base::Duration TokenTimeout = std::chrono::seconds(10);
  // The clock tokens' lifetimes are counted on.
  std::function<base::Time()> Now = base::Now;
};

using SignFunc = std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

class Bucket {
 public:
  Bucket(std::string bucket, std::shared_ptr<net::Client> client, std::string base, std::string access_id,
         std::string private_key, std::string iam_base);

  base::Result<int64_t> Write(const base::Context& ctx, std::string_view name, base::Reader& r);
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view name);
  base::Result<bool> Exists(const base::Context& ctx, std::string_view name);
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view name);
  base::Status Delete(const base::Context& ctx, std::string_view name);
  base::Result<std::vector<ObjectInfo>> ListPrefix(const base::Context& ctx, std::string_view prefix);
  base::Result<int64_t> UsedSpace(const base::Context& ctx);
  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view name, base::Duration lifetime);

  // The signing identity, "" when URLs cannot be signed.
  const std::string& AccessID() const { return accessID_; }
  const std::string& APIBase() const { return apiBase_; }

  // The V2 text to sign for GET of name until expires (Unix seconds).
  std::string stringToSign(std::string_view name, int64_t expires) const;

 private:
  struct ObjectResource {
    std::string name, size, updated;
  };
  base::Result<ObjectResource> attrs(const base::Context& ctx, std::string_view name);
  base::Status listPrefix(const base::Context& ctx, std::string_view prefix, std::string_view fields,
                          const std::function<void(std::string_view, std::string_view, std::string_view)>& fn);
  base::Result<std::string> sign(const base::Context& ctx, std::string_view data);
  base::Result<std::string> signBlob(const base::Context& ctx, std::string_view data);
  std::string objectURL(std::string_view name) const;

  std::string bucket_;
  std::shared_ptr<net::Client> client_;
  std::string apiBase_;
  std::string uploadBase_;
  std::string accessID_;
  std::string privateKey_;
  std::string iamBase_;
  SignFunc signBytes_;
};

// Opens "gs://bucket" (a trailing "/" allowed): against the emulator named
// by STORAGE_EMULATOR_HOST without credentials, otherwise with the
// application-default credentials.
base::Result<std::unique_ptr<Bucket>> OpenBucket(const base::Context& ctx, std::string_view url,
                                                 const Endpoints& endpoints = {});

// The service account named by an impersonation URL
// (".../serviceAccounts/<email>:generateAccessToken"), "" when there is none.
std::string serviceAccountFromImpersonationURL(std::string_view url);

// An RSA private key from PEM (PKCS#8 or PKCS#1) or DER; signs SHA-256
// digests with PKCS#1 v1.5.
base::Result<std::string> signRS256(std::string_view private_key, std::string_view data);

}  // namespace tarnwick::gcs
