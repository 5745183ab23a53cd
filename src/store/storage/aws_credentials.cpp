/*
 * Looks for AWS credentials and a region by trying, in order, environment variables, the shared
 * credentials and config files, a web identity token, the container credentials endpoint and the
 * instance metadata service. Each step returns expiring credentials or an error.
 * ResolveCredentials returns the first success and otherwise joins every step's error into one
 * message. Every environment lookup goes through env, so ChainOptions can supply Getenv, Home and
 * Profile. Profiles may assume roles through STS, chained through source profiles, and
 * CredentialProvider caches whatever the chain found until it expires.
 */
#include "store/storage/aws_credentials.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/io.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/ip.h"
#include "store/storage/object_http.h"

// The process environment, handed whole to credential_process children.
extern char** environ;

namespace tarnwick::storage::s3 {

namespace {

using Found = base::Expiring<Credentials>;

constexpr std::string_view kMetadataHost = "http://169.254.169.254";
constexpr std::string_view kMetadataHostIPv6 = "http://[fd00:ec2::254]";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
constexpr std::string_view kTokenTTL = "21600";
// Credential answers are a few kilobytes; anything near this is not one.
constexpr int64_t kMaxAnswer = 1 << 20;
// The cap on credential_process output, enforced by boundedWriter.
constexpr int64_t kMaxProcessOutput = 64 << 10;
// Bounds the nesting of role_arn profiles that profile() follows, together with its seen set.
constexpr int kMaxRoleChain = 8;

// The metadata and container endpoints are on the machine's own link, never
// behind a proxy; they are reached without the upstream address guard,
// which refuses link-local addresses for every other client.
std::shared_ptr<net::RoundTripper> localTransport() {
  // One transport, built on first call and shared by every container and metadata request.
  static auto t = std::make_shared<net::CurlTransport>(net::CurlTransportOptions{.Proxy = nullptr});
  return t;
}

struct env {
  const ChainOptions& o;
  std::string operator()(std::string_view name) const {
    // A supplied Getenv replaces the process environment entirely; an empty answer from it counts
    // as unset, just as an empty real variable does.
    if (o.Getenv) return o.Getenv(name);
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  }
  std::string home() const { return o.Home.empty() ? (*this)("HOME") : o.Home; }
  std::string profile() const {
    std::string p = o.Profile;
    if (p.empty()) p = (*this)("AWS_PROFILE");
    if (p.empty()) p = (*this)("AWS_DEFAULT_PROFILE");
    // Order: the option, then AWS_PROFILE, then AWS_DEFAULT_PROFILE, then "default".
    return p.empty() ? "default" : p;
  }
  // Whether the operator named a profile rather than taking the default.
  bool profileNamed() const { return profile() != "default" || !o.Profile.empty() || !(*this)("AWS_PROFILE").empty(); }
  // Only the text true, in any letter case, counts; 1 or yes do not.
  bool truthy(std::string_view name) const { return base::ToLowerASCII((*this)(name)) == "true"; }
};

base::Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("cannot read {}", base::Quote(path));
  // Reads at most kMaxAnswer bytes and keeps only that prefix of a longer file; the buffer then
  // shrinks to what was read.
  std::string out(kMaxAnswer, '\0');
  in.read(out.data(), kMaxAnswer);
  out.resize(in.gcount());
  return out;
}

// ---- shared files ----

using Section = std::map<std::string, std::string, std::less<>>;
using Profiles = std::map<std::string, Section, std::less<>>;

// Reads an INI file into its sections. In the config file every profile but
// "default" is written "[profile NAME]"; nested settings (indented lines
// under a key without value) belong to services and are skipped.
void readProfiles(const std::string& path, bool configFile, Profiles& into, bool& found) {
  std::ifstream in(path);
  if (!in) return;
  found = true;
  std::string line;
  Section* cur = nullptr;
  Profiles fromFile;
  while (std::getline(in, line)) {
    // Indented lines are skipped as nested settings, which also drops any indented key inside an
    // ordinary profile.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      std::string_view name = base::TrimSpace(l.substr(1, l.size() - 2));
      // Cleared first so that keys under a skipped section kind do not land in the previous
      // profile.
      cur = nullptr;
      if (configFile) {
        if (base::CutPrefix(name, "profile ")) {
          name = base::TrimSpace(name);
        } else if (name != "default") {
          continue;  // sso-session, services and other section kinds
        }
      }
      // A section name that repeats merges into the same map, and later keys replace earlier ones.
      cur = &fromFile[std::string(name)];
      continue;
    }
    if (!cur) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are lowercased and values kept as written; a value may itself contain '=', since only
    // the first one splits.
    std::string k = base::ToLowerASCII(base::TrimSpace(l.substr(0, eq)));
    (*cur)[k] = std::string(base::TrimSpace(l.substr(eq + 1)));
  }
  // The credentials file wins over the config file for the same setting.
  for (auto& [name, sec] : fromFile) {
    auto& dst = into[name];
    for (auto& [k, v] : sec) {
      // Called with the credentials file first and the config file second, so credentials
      // overwrite and the config only fills gaps.
      if (!configFile || !dst.contains(k)) dst[k] = v;
    }
  }
}

struct sharedFiles {
  Profiles profiles;
  std::string described;  // "~/.aws/credentials or ~/.aws/config", for errors
  bool any = false;
};

// Paths come from AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, or else from under the home
// directory; with neither, nothing is read and any stays false.
sharedFiles loadShared(const env& e) {
  sharedFiles s;
  std::string creds = e("AWS_SHARED_CREDENTIALS_FILE");
  std::string config = e("AWS_CONFIG_FILE");
  std::string home = e.home();
  if (creds.empty() && !home.empty()) creds = home + "/.aws/credentials";
  if (config.empty() && !home.empty()) config = home + "/.aws/config";
  // Credentials first: its settings are kept over the config file's.
  if (!creds.empty()) readProfiles(creds, false, s.profiles, s.any);
  if (!config.empty()) readProfiles(config, true, s.profiles, s.any);
  // Named in errors even when a path is empty or its file is missing.
  s.described = fmt::format("{} or {}", creds, config);
  return s;
}

std::string setting(const Section& s, std::string_view k) {
  auto it = s.find(k);
  return it == s.end() ? std::string() : it->second;
}

// ---- HTTP helpers ----

struct answer {
  int status = 0;
  std::string body;
};

base::Result<answer> exchange(net::ClientRequest& req, const net::Client& client) {
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  // The body is read, up to kMaxAnswer, before its status is looked at, and it is closed whatever
  // happened.
  auto body = base::ReadAll(*resp->Body, kMaxAnswer);
  (void)resp->Body->Close();
  if (!body) return base::Fail(body.error());
  return answer{resp->StatusCode, std::move(*body)};
}

base::Result<base::Time> parseExpiry(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Failf("unreadable expiration {}", base::Quote(text));
  return *t;
}

// The keys of a JSON credentials document: the container endpoint, the
// metadata service and credential_process write the same fields, with the
// session token as "Token" or "SessionToken".
base::Result<Found> credentialsFromJSON(std::string_view body, bool expiryRequired) {
  auto doc = base::json::DecodeValue(body);
  if (!doc || !doc->is_object()) return base::Fail("answer is not a JSON object");
  const auto& obj = doc->as_object();
  auto str = [&](std::string_view k) -> std::string {
    const auto* v = obj.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  Found f;
  f.Value.AccessKeyID = str("AccessKeyId");
  f.Value.SecretAccessKey = str("SecretAccessKey");
  f.Value.SessionToken = str("Token");
  // Token is preferred when both fields are present.
  if (f.Value.SessionToken.empty()) f.Value.SessionToken = str("SessionToken");
  if (f.Value.AccessKeyID.empty() || f.Value.SecretAccessKey.empty()) return base::Fail("answer holds no keys");
  std::string exp = str("Expiration");
  // With expiryRequired false, keys without an Expiration are returned with Expires left at its
  // default.
  if (exp.empty()) {
    if (expiryRequired) return base::Fail("answer holds no expiration");
    return f;
  }
  auto t = parseExpiry(exp);
  if (!t) return base::Fail(t.error());
  f.Expires = *t;
  return f;
}

// ---- STS ----

std::string regionFor(const env& e, const Section* profile) {
  std::string r = e("AWS_REGION");
  if (r.empty()) r = e("AWS_DEFAULT_REGION");
  if (r.empty() && profile) r = setting(*profile, "region");
  return r;
}

struct stsCall {
  std::string action;  // AssumeRole, AssumeRoleWithWebIdentity
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<Credentials> signWith;  // web identity calls go unsigned
  std::string region;
};

base::Result<Found> callSTS(const base::Context& ctx, const ChainOptions& o, const env& e, const stsCall& call) {
  // An unset region signs as us-east-1 but, below, goes to the global endpoint rather than a
  // regional one.
  std::string region = call.region.empty() ? "us-east-1" : call.region;
  std::string endpoint = o.STSEndpoint;
  if (endpoint.empty()) endpoint = e("AWS_ENDPOINT_URL_STS");
  if (endpoint.empty()) endpoint = e("AWS_ENDPOINT_URL");
  if (endpoint.empty()) {
    endpoint = call.region.empty() ? "https://sts.amazonaws.com"
                                   : fmt::format("https://sts.{}.amazonaws.{}", region,
                                                 region.starts_with("cn-") ? "com.cn" : "com");
  }
  auto u = base::ParseURL(endpoint);
  if (!u || u->Host.empty() || (u->Scheme != "https" && u->Scheme != "http")) {
    return base::Failf("invalid STS endpoint {}", base::Quote(endpoint));
  }
  std::string body = "Action=" + call.action + "&Version=2011-06-15";
  // Only the values are encoded; the names are fixed strings from the callers.
  for (const auto& [k, v] : call.params) body += "&" + k + "=" + uriEncode(v, false);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded; charset=utf-8";
  auto [sctx, cancel] = base::WithTimeout(ctx, o.StepTimeout);
  // Only the scheme and host of the endpoint are used; any path or query in it is dropped here.
  auto req = net::NewClientRequest(sctx, "POST", fmt::format("{}://{}/", u->Scheme, u->Host));
  req.Header.Set("Content-Type", kForm);
  if (call.signWith) {
    // The signature covers the hash of the exact body that is sent, so the body must not change
    // after this point.
    SigningRequest sr{"POST", u->Host, "/", {}, {{"Content-Type", std::string(kForm)}}, base::SHA256Hex(body), "sts"};
    base::Time now = o.Now ? o.Now() : base::Now();
    // o.Now, when set, replaces the clock for the signing time.
    for (const auto& [k, v] : SignHeaders(sr, *call.signWith, region, now)) req.Header.Set(k, v);
  }
  req.SetBody(std::move(body));
  auto got = exchange(req, net::Client{});
  // Cancelled right after the exchange, because the body has already been read in full.
  cancel();
  if (!got) return base::Fail(got.error(), call.action);
  Found f;
  std::string code, exp;
  // The XML is walked before the status check so that an error answer still yields its Error/Code.
  auto st = walkXML(got->body, [&](std::string_view path, std::string_view text, bool end) {
    if (end) return;
    if (path.ends_with("Result/Credentials/AccessKeyId")) f.Value.AccessKeyID = text;
    else if (path.ends_with("Result/Credentials/SecretAccessKey")) f.Value.SecretAccessKey = text;
    else if (path.ends_with("Result/Credentials/SessionToken")) f.Value.SessionToken = text;
    else if (path.ends_with("Result/Credentials/Expiration")) exp = text;
    else if (path == "ErrorResponse/Error/Code") code = text;
  });
  // The service's message is left out: it may quote the request back.
  if (got->status != 200) {
    return base::Failf("{}: status {}{}{}", call.action, got->status, code.empty() ? "" : ": ", code);
  }
  // A parse failure only matters once the status was 200.
  if (!st) return base::Fail(st.error(), call.action);
  // Unlike the JSON sources, an STS answer must carry a session token and an expiration.
  if (f.Value.AccessKeyID.empty() || f.Value.SecretAccessKey.empty() || f.Value.SessionToken.empty()) {
    return base::Failf("{}: answer holds no credentials", call.action);
  }
  auto t = parseExpiry(exp);
  if (!t) return base::Fail(t.error(), call.action);
  f.Expires = *t;
  return f;
}

std::string sessionName(const ChainOptions& o, std::string given) {
  if (!given.empty()) return given;
  base::Time now = o.Now ? o.Now() : base::Now();
  // Example: a clock at Unix time 1.5 s gives tarnwick-1500, in milliseconds since the epoch.
  return fmt::format("tarnwick-{}", now.UnixNano() / 1000000);
}

base::Result<Found> assumeRoleWithWebIdentity(const base::Context& ctx, const ChainOptions& o, const env& e,
                                              const std::string& tokenFile, const std::string& roleARN,
                                              const std::string& session, const std::string& region) {
  auto token = readSmallFile(tokenFile);
  if (!token) return base::Fail(token.error());
  std::string tok(base::TrimSpace(*token));
  // A token that is empty or only whitespace fails here, without contacting STS.
  if (tok.empty()) return base::Failf("token file {} is empty", base::Quote(tokenFile));
  return callSTS(ctx, o, e,
                 {"AssumeRoleWithWebIdentity",
                  {{"RoleArn", roleARN}, {"RoleSessionName", sessionName(o, session)}, {"WebIdentityToken", tok}},
                  std::nullopt,
                  region});
}

// ---- container and instance metadata ----

// The hosts a full container URI may name over plain http: loopback and the
// container agents' own link-local addresses.
bool allowedContainerHost(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  const net::IPAddr& a = *ip;
  // With IsIPv4 the four octets sit last in the 16 bytes, so a[12] is the first octet and any
  // 127.x.x.x counts; ::1 is fifteen zero bytes followed by 1.
  bool v6Loopback = a[15] == 1 && std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; });
  if ((net::IsIPv4(a) && a[12] == 127) || v6Loopback) return true;
  for (std::string_view agent : {"169.254.170.2", "169.254.170.23", "fd00:ec2::23"}) {
    // Compared as parsed addresses, so different spellings of the same address match.
    if (net::ParseIP(agent) == ip) return true;
  }
  return false;
}

base::Result<Found> containerStep(const base::Context& ctx, const ChainOptions& o, const env& e) {
  std::string url;
  if (std::string rel = e("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    // The relative URI is appended to the agent address, or to ContainerEndpoint when given, with
    // a slash added if it lacks one.
    std::string base = o.ContainerEndpoint.empty() ? std::string(kContainerHost) : o.ContainerEndpoint;
    url = base + (rel.starts_with('/') ? "" : "/") + rel;
  } else if (std::string full = e("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    auto u = base::ParseURL(full);
    if (!u || u->Host.empty() || (u->Scheme != "https" && u->Scheme != "http")) {
      return base::Fail("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL");
    }
    // Plain http may only go to the agent, never across a network, since the
    // authorization token is sent along.
    if (u->Scheme == "http" && !allowedContainerHost(u->Hostname())) {
      return base::Failf("AWS_CONTAINER_CREDENTIALS_FULL_URI host {} is not a loopback or container agent address",
                         base::Quote(u->Hostname()));
    }
    url = full;
  } else {
    return base::Fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI are not set");
  }
  std::string auth;
  if (std::string file = e("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = readSmallFile(file);
    if (!t) return base::Fail(t.error());
    // A token read from a file is trimmed; the variable form is used as it is.
    auth = base::TrimSpace(*t);
  } else {
    auth = e("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // Refused before any request is made, so the token cannot add extra header lines.
  if (auth.find_first_of("\r\n") != std::string::npos) return base::Fail("authorization token holds a line break");
  auto [sctx, cancel] = base::WithTimeout(ctx, o.StepTimeout);
  auto req = net::NewClientRequest(sctx, "GET", url);
  if (!auth.empty()) req.Header.Set("Authorization", auth);
  req.Header.Set("Accept", "application/json");
  // Sent through the link-local transport rather than a default client.
  auto got = exchange(req, net::Client{.Transport = localTransport()});
  cancel();
  if (!got) return base::Fail(got.error());
  if (got->status != 200) {
    std::string code;
    if (auto doc = base::json::DecodeValue(got->body); doc && doc->is_object()) {
      if (const auto* c = doc->as_object().if_contains("code"); c && c->is_string()) code = c->as_string();
    }
    // Only the answer's code field reaches the message.
    return base::Failf("status {}{}{}", got->status, code.empty() ? "" : ": ", code);
  }
  // Container credentials need not carry an expiration.
  return credentialsFromJSON(got->body, false);
}

struct metadataClient {
  const ChainOptions& o;
  std::string base;
  std::string token;  // empty: the service refused sessions, ask without one
  net::Client client{.Transport = localTransport()};

  base::Result<answer> call(const base::Context& ctx, std::string_view method, std::string_view path) {
    // Each call gets its own MetadataTimeout, nested inside whatever deadline ctx already has.
    auto [rctx, cancel] = base::WithTimeout(ctx, o.MetadataTimeout);
    auto req = net::NewClientRequest(rctx, method, base + std::string(path));
    // Only the session-token PUT carries the TTL header.
    if (method == "PUT") req.Header.Set("X-aws-ec2-metadata-token-ttl-seconds", kTokenTTL);
    if (!token.empty()) req.Header.Set("X-aws-ec2-metadata-token", token);
    auto got = exchange(req, client);
    cancel();
    return got;
  }

  // A session token first. Only an explicit refusal of sessions (an old
  // service, or one configured to allow both) lets the requests go without
  // one; a time-out means the service is not there.
  base::Status open(const base::Context& ctx) {
    auto got = call(ctx, "PUT", "/latest/api/token");
    if (!got) return base::Fail(got.error(), "session token");
    if (got->status == 200 && !got->body.empty()) {
      // Every later call on this client carries the token.
      token = base::TrimSpace(got->body);
      return base::Ok();
    }
    // These statuses mean sessions are refused, so the token stays empty and later calls go
    // without it; any other status fails the step.
    if (got->status == 403 || got->status == 404 || got->status == 405) return base::Ok();
    return base::Failf("session token: status {}", got->status);
  }

  base::Result<std::string> get(const base::Context& ctx, std::string_view path) {
    auto got = call(ctx, "GET", path);
    if (!got) return base::Fail(got.error());
    // Any status other than 200 fails, and the body is not looked at.
    if (got->status != 200) return base::Failf("{}: status {}", path, got->status);
    return std::move(got->body);
  }
};

std::string metadataBase(const ChainOptions& o, const env& e) {
  if (!o.MetadataEndpoint.empty()) return o.MetadataEndpoint;
  std::string b = e("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (b.empty()) {
    // An explicit endpoint wins; otherwise the mode ipv6 picks the IPv6 host, and any other value
    // the IPv4 one.
    b = base::ToLowerASCII(e("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6" ? kMetadataHostIPv6 : kMetadataHost;
  }
  while (b.ends_with('/')) b.pop_back();
  return b;
}

base::Result<Found> metadataStep(const base::Context& ctx, const ChainOptions& o, const env& e) {
  if (e.truthy("AWS_EC2_METADATA_DISABLED")) return base::Fail("disabled by AWS_EC2_METADATA_DISABLED");
  // One StepTimeout covers the token and both gets, and each of them is also bounded by
  // MetadataTimeout.
  auto [sctx, cancel] = base::WithTimeout(ctx, o.StepTimeout);
  metadataClient m{o, metadataBase(o, e)};
  if (auto st = m.open(sctx); !st) return base::Fail(st.error());
  constexpr std::string_view kRoles = "/latest/meta-data/iam/security-credentials/";
  auto roles = m.get(sctx, kRoles);
  if (!roles) return base::Fail(roles.error());
  // Only the first role listed is used.
  std::string role(base::TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return base::Fail("the instance has no role");
  auto doc = m.get(sctx, std::string(kRoles) + uriEncode(role, false));
  if (!doc) return base::Fail(doc.error());
  if (auto d = base::json::DecodeValue(*doc); d && d->is_object()) {
    // A document whose Code is anything but Success is an error even with status 200; one without
    // a Code goes on.
    if (const auto* c = d->as_object().if_contains("Code"); c && c->is_string() && c->as_string() != "Success") {
      return base::Failf("role {}: {}", base::Quote(role), std::string_view(c->as_string()));
    }
  }
  // Instance credentials must carry an expiration.
  return credentialsFromJSON(*doc, true);
}

// ---- credential_process ----

// Collects a child's output up to a bound; past it the write fails, which
// ends the copy, and the command is killed with its context.
class boundedWriter : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    // Example: with 65000 bytes held, a 1000-byte write would pass 65536, so none of that write is
    // kept and over is set.
    if (buf.size() + data.size() > kMaxProcessOutput) {
      over = true;
      return {0, base::Error::New("output too large")};
    }
    buf.append(data);
    return {data.size(), {}};
  }
  std::string buf;
  bool over = false;
};

base::Result<Found> runCredentialProcess(const base::Context& ctx, const ChainOptions& o, const std::string& command) {
  // The operator's own configuration names the command, as a shell line.
  base::Command cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", command};
  // The child gets the real process environment, not what o.Getenv returns.
  for (char** p = environ; p && *p; ++p) cmd.Env.emplace_back(*p);
  boundedWriter out;
  cmd.Stdout = &out;
  auto [pctx, cancel] = base::WithTimeout(ctx, o.ProcessTimeout);
  cmd.Ctx = pctx;
  cmd.WaitDelay = std::chrono::seconds(1);
  auto st = base::Run(std::move(cmd));
  // This counts as a time-out only when the step's own deadline fired while the caller's context
  // is still live; a cancel by the caller is reported as the run's error instead.
  bool timedOut = pctx.IsDone() && !ctx.IsDone();
  cancel();
  // The command's own output and error text stay out of the message: they
  // may hold the very secrets it was asked for.
  if (out.over) return base::Failf("credential_process: output over {} bytes", kMaxProcessOutput);
  if (timedOut) return base::Failf("credential_process: no answer within {}", base::FormatDuration(o.ProcessTimeout));
  if (!st) return base::Fail(st.error(), "credential_process");
  auto doc = base::json::DecodeValue(out.buf);
  const auto* ver = doc && doc->is_object() ? doc->as_object().if_contains("Version") : nullptr;
  // Version must be the number 1; a string "1" fails.
  if (!ver || !ver->is_number() || ver->to_number<double>() != 1) {
    return base::Fail("credential_process: answer is not a Version 1 JSON document");
  }
  auto f = credentialsFromJSON(out.buf, false);
  if (!f) return base::Fail(f.error(), "credential_process");
  return f;
}

// ---- the chain ----

struct chain {
  const base::Context& ctx;
  const ChainOptions& o;
  env e;

  base::Result<Found> environment() {
    // The _ID forms are read first; AWS_ACCESS_KEY and AWS_SECRET_KEY only fill gaps.
    Credentials c{e("AWS_ACCESS_KEY_ID"), e("AWS_SECRET_ACCESS_KEY"), e("AWS_SESSION_TOKEN")};
    if (c.AccessKeyID.empty()) c.AccessKeyID = e("AWS_ACCESS_KEY");
    if (c.SecretAccessKey.empty()) c.SecretAccessKey = e("AWS_SECRET_KEY");
    if (c.AccessKeyID.empty()) return base::Fail("AWS_ACCESS_KEY_ID is not set");
    if (c.SecretAccessKey.empty()) return base::Fail("AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");
    // Static keys carry no expiry.
    return Found{c, {}};
  }

  // The credentials a profile stands for; depth and seen bound a chain of
  // roles, each assumed with the one before.
  base::Result<Found> profile(const sharedFiles& s, const std::string& name, int depth,
                              std::set<std::string>& seen) {
    auto it = s.profiles.find(name);
    if (it == s.profiles.end()) return base::Failf("no profile {} in {}", base::Quote(name), s.described);
    const Section& p = it->second;
    std::string roleARN = setting(p, "role_arn");
    std::string source = setting(p, "source_profile");
    bool hasKeys = !setting(p, "aws_access_key_id").empty();
    auto staticKeys = [&]() -> base::Result<Found> {
      Credentials c{setting(p, "aws_access_key_id"), setting(p, "aws_secret_access_key"),
                    setting(p, "aws_session_token")};
      if (c.SecretAccessKey.empty()) {
        return base::Failf("profile {} has aws_access_key_id without aws_secret_access_key", base::Quote(name));
      }
      return Found{c, {}};
    };
    if (!roleARN.empty()) {
      // Depth starts at 0 and grows by one per source_profile hop, so a role profile reached at
      // depth 8, or one visited twice, is reported as a loop.
      if (depth >= kMaxRoleChain || !seen.insert(name).second) {
        return base::Failf("profile {}: source profiles form a loop", base::Quote(name));
      }
      std::string region = regionFor(e, &p);
      // A web identity token file takes precedence over source_profile and credential_source, and
      // is not checked against them.
      if (std::string tokenFile = setting(p, "web_identity_token_file"); !tokenFile.empty()) {
        auto f = assumeRoleWithWebIdentity(ctx, o, e, tokenFile, roleARN, setting(p, "role_session_name"), region);
        if (!f) return base::Fail(f.error(), fmt::format("profile {}", base::Quote(name)));
        return f;
      }
      std::string credSource = setting(p, "credential_source");
      base::Result<Found> src = base::Fail("unset");
      if (!source.empty() && !credSource.empty()) {
        return base::Failf("profile {} sets both source_profile and credential_source", base::Quote(name));
      } else if (!source.empty()) {
        // A profile naming itself as the source assumes its role with its own keys.
        src = source == name && hasKeys ? staticKeys() : profile(s, source, depth + 1, seen);
      } else if (credSource == "Environment") {
        src = environment();
      } else if (credSource == "Ec2InstanceMetadata") {
        src = metadataStep(ctx, o, e);
      } else if (credSource == "EcsContainer") {
        src = containerStep(ctx, o, e);
      } else if (!credSource.empty()) {
        return base::Failf("profile {}: unknown credential_source {}", base::Quote(name), base::Quote(credSource));
      } else {
        return base::Failf("profile {} has role_arn without source_profile or credential_source", base::Quote(name));
      }
      if (!src) return base::Fail(src.error(), fmt::format("profile {} source", base::Quote(name)));
      std::vector<std::pair<std::string, std::string>> params = {
          {"RoleArn", roleARN}, {"RoleSessionName", sessionName(o, setting(p, "role_session_name"))}};
      // Optional settings are passed only when set; duration_seconds is sent as written.
      if (std::string ext = setting(p, "external_id"); !ext.empty()) params.emplace_back("ExternalId", ext);
      if (std::string d = setting(p, "duration_seconds"); !d.empty()) params.emplace_back("DurationSeconds", d);
      // The role is assumed with the source's credentials, and the answer replaces them.
      auto f = callSTS(ctx, o, e, {"AssumeRole", params, src->Value, region});
      if (!f) return base::Fail(f.error(), fmt::format("profile {}", base::Quote(name)));
      return f;
    }
    // Static keys in the same profile take precedence over credential_process.
    if (std::string proc = setting(p, "credential_process"); !proc.empty() && !hasKeys) {
      auto f = runCredentialProcess(ctx, o, proc);
      if (!f) return base::Fail(f.error(), fmt::format("profile {}", base::Quote(name)));
      return f;
    }
    if (hasKeys) return staticKeys();
    return base::Failf("profile {} holds no credentials", base::Quote(name));
  }

  // A profile the operator named must be there: falling through to the
  // container's or the instance's role would sign as someone else.
  bool stop = false;

  base::Result<Found> sharedFilesStep() {
    sharedFiles s = loadShared(e);
    std::string name = e.profile();
    // Computed before the any check, so a named profile with no shared files at all also stops the
    // chain.
    stop = e.profileNamed() && !s.profiles.contains(name);
    if (!s.any) return base::Failf("no {}", s.described);
    std::set<std::string> seen;
    // A fresh seen set for each resolution.
    return profile(s, name, 0, seen);
  }

  base::Result<Found> webIdentity() {
    std::string file = e("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role = e("AWS_ROLE_ARN");
    // Both variables are needed; either one alone fails this step, and the chain moves on.
    if (file.empty() || role.empty()) return base::Fail("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");
    return assumeRoleWithWebIdentity(ctx, o, e, file, role, e("AWS_ROLE_SESSION_NAME"), regionFor(e, nullptr));
  }
};

}  // namespace

base::Result<base::Expiring<Credentials>> ResolveCredentials(const base::Context& ctx, const ChainOptions& opts) {
  // env reads through opts, so every step sees the same Getenv, Home and Profile.
  chain c{ctx, opts, env{opts}};
  struct step {
    std::string_view name;
    std::function<base::Result<Found>()> run;
  };
  const step steps[] = {
      {"environment", [&] { return c.environment(); }},
      {"shared files", [&] { return c.sharedFilesStep(); }},
      {"web identity", [&] { return c.webIdentity(); }},
      {"container", [&] { return containerStep(ctx, opts, c.e); }},
      {"instance metadata", [&] { return metadataStep(ctx, opts, c.e); }},
  };
  std::string why;
  // The steps run in the order listed.
  for (const step& s : steps) {
    auto got = s.run();
    if (got) return got;
    // A cancelled or expired caller context ends the search at once instead of trying later steps.
    if (ctx.IsDone()) return base::Fail(ctx.Err(), "looking for AWS credentials");
    // Example: if every step fails, the message reads "no AWS credentials: environment: …; shared
    // files: …" and so on.
    why += fmt::format("{}{}: {}", why.empty() ? "" : "; ", s.name, got.error().Message());
    // Set by the shared-files step when a named profile is absent, so the later steps are not
    // tried.
    if (c.stop) break;
  }
  return base::Fail("no AWS credentials: " + why);
}

std::string ResolveRegion(const base::Context& ctx, const ChainOptions& opts) {
  env e{opts};
  sharedFiles s = loadShared(e);
  auto it = s.profiles.find(e.profile());
  // The environment's region and the profile's region come first; instance metadata is only the
  // fallback.
  if (std::string r = regionFor(e, it == s.profiles.end() ? nullptr : &it->second); !r.empty()) return r;
  if (e.truthy("AWS_EC2_METADATA_DISABLED")) return {};
  auto [sctx, cancel] = base::WithTimeout(ctx, opts.StepTimeout);
  metadataClient m{opts, metadataBase(opts, e)};
  // Every metadata failure gives an empty region, not an error.
  if (!m.open(sctx)) return {};
  auto doc = m.get(sctx, "/latest/dynamic/instance-identity/document");
  if (!doc) return {};
  auto d = base::json::DecodeValue(*doc);
  const auto* r = d && d->is_object() ? d->as_object().if_contains("region") : nullptr;
  return r && r->is_string() ? std::string(r->as_string()) : std::string();
}

CredentialProvider::CredentialProvider(ChainOptions opts)
    : opts_(std::move(opts)),
      cache_({.fetch = [this](const base::Context& ctx) { return ResolveCredentials(ctx, opts_); },
              .now = opts_.Now ? opts_.Now : base::Now,
              // Signing requests wait for the chain; a chain that found
              // nothing is not walked again for every request.
              .RetryDelay = std::chrono::seconds(5)}) {}

// Returns the cached credentials and leaves it to the cache when to walk the chain again.
base::Result<Credentials> CredentialProvider::Get(const base::Context& ctx) { return cache_.Get(ctx); }

std::shared_ptr<CredentialProvider> DefaultCredentialProvider() {
  // One provider with default options for the whole process, built on first call.
  static auto p = std::make_shared<CredentialProvider>();
  return p;
}

}  // namespace tarnwick::storage::s3
