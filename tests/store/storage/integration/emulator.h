#pragma once
// Object-store emulators for the conformance tests: the pinned npm packages
// are installed once into a cache folder beside the test program, and each
// emulator is started on a free loopback port when a test first needs it and
// stopped when the program ends.
#include <stdexcept>
#include <string>

namespace storagetest {

// Thrown when an emulator cannot be installed or started; the tests that
// need it are skipped with its message.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Emulator {
  std::string endpoint;  // "http://127.0.0.1:port"
  std::string host;      // "127.0.0.1:port"
};

// s3rver with the bucket "conformance" (credentials S3RVER/S3RVER).
const Emulator& S3rver();
// azurite's blob service (the well-known development account).
const Emulator& Azurite();
// A second azurite blob service that also takes OAuth bearer tokens, which
// it does only over HTTPS. It serves a certificate of its own; the endpoint
// given here is a plain-HTTP relay on loopback that forwards every request
// to it over TLS, so the store under test needs no trust settings. Tokens
// are checked for their audience, issuer and lifetime, not their signature.
const Emulator& AzuriteOAuth();

// azurite's built-in development account, the same on every installation.
inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Creates the container once; an existing one is fine.
void CreateAzuriteContainer(const Emulator& e, const std::string& name);

}  // namespace storagetest
