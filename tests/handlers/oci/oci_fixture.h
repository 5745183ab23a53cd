#pragma once
// The container handler over a real database, file storage and a loopback
// registry that answers as public registries do, with the clock injected.
#include <gtest/gtest.h>

#include "base/url.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "support/oci_registry.h"

namespace tarnwick::handler::testing {

class OCITest : public MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    reg_.emplace(testsupport::OCIRegistry::Options{.requireToken = false});
    rebuild();
  }

  // Blobs are answered by a redirect to the registry's blob host, which
  // the artifact client follows as the server's does.
  std::shared_ptr<Proxy> newProxy(database::DB* db) override {
    net::Client c;
    c.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
      if (via.size() >= 10) return base::Fail("stopped after 10 redirects");
      return base::Ok();
    };
    auto fetcher = fetch::NewFetcher({fetch::WithHTTPClient(c)});
    auto p = NewProxy(db, store_.get(), fetcher, nullptr, logger());
    p->CacheMetadata = true;
    p->MetadataTTL = base::Minute * 5;
    p->now = [this] { return now(); };
    p->started = epoch();
    return p;
  }

  void rebuild(std::string_view base = "http://proxy.test/") {
    named_ = {{"reg", reg_->URL()}};
    handler_ = NewContainerHandlerWithRegistry(proxy_, base, reg_->URL(), &named_);
    routes_ = handler_->Routes();
  }

  Recorder send(std::string method, std::string target,
                std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    net::Request r = makeRequest(method, headers);
    const size_t q = target.find('?');
    if (q != std::string::npos) {
      r.RawQuery = target.substr(q + 1);
      target.resize(q);
    }
    r.RawPath = target;
    auto decoded = base::PathUnescape(target);
    r.Path = decoded ? *decoded : target;
    r.RequestURI = target;
    Recorder w;
    routes_(w, r);
    return w;
  }
  Recorder get(std::string target) { return send("GET", std::move(target)); }

  static std::string ociError(std::string_view code, std::string_view message) {
    return "{\"errors\":[{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}]}\n";
  }

  std::optional<testsupport::OCIRegistry> reg_;
  std::map<std::string, std::string> named_;
  std::shared_ptr<ContainerHandler> handler_;
  net::Handler routes_;
};

}  // namespace tarnwick::handler::testing
