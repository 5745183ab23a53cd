#pragma once
// Small helpers shared by the storage tests: a private temp directory, an
// environment variable set for a scope, and readers that fail on purpose.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/io.h"

namespace storagetest {

// A fresh directory under $TW_TEST_TMP (or the system temp dir), removed
// with everything in it when the value goes away.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TW_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : std::filesystem::temp_directory_path().c_str()) +
                       "/storage-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable (or, with no value, unsets it) for the life
// of the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Yields size bytes of a repeating pattern, then fails with err (or ends
// with EOF when err is none).
class PatternReader : public tarnwick::base::Reader {
 public:
  PatternReader(int64_t size, tarnwick::base::Error err = {}) : left_(size), err_(std::move(err)) {}
  tarnwick::base::IOResult Read(std::span<char> buf) override {
    if (left_ == 0) return {0, err_ ? err_ : tarnwick::base::ErrEOF};
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; i++) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return {n, {}};
  }

 private:
  int64_t left_;
  uint64_t pos_ = 0;
  tarnwick::base::Error err_;
};

// The bytes PatternReader yields.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace storagetest
