// Shared body of the tar and zip fuzz targets: whatever the bytes, the
// in-memory reader and the bounded stream (from bytes and from a reader)
// give entries or an error, never a crash, a hang or a sanitizer report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archives/archives.h"
#include "archives/stream.h"

inline void fuzzArchive(std::string_view name, const uint8_t* data, size_t size) {
  using namespace tarnwick;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = archives::OpenBytes(name, in)) {
    if (auto list = (*r)->List()) {
      for (const auto& e : *list) {
        if (auto x = (*r)->Extract(e.Path)) (void)base::ReadAll(**x);
      }
    }
    (void)(*r)->ListDir("");
    (void)(*r)->Close();
  }
  // Small budgets so that inputs expanding far are cut quickly.
  archives::StreamOptions small{1 << 20, 1 << 20, 4 << 20, 1000};
  auto drain = [](archives::Stream& s) {
    archives::StreamEntry e;
    for (int i = 0; i < 2000; i++) {
      auto st = s.Next(e);
      if (!st) {
        if (!s.Skip() && !s.Recover()) return;
        continue;
      }
      (void)base::ReadAll(s);
    }
  };
  if (auto s = archives::OpenStreamBytesContext(base::Context::Background(), name, in, small)) drain(**s);
  auto reader = base::NewStringReader(std::string(in));
  if (auto s = archives::OpenStreamContext(base::Context::Background(), "", *reader, small)) drain(**s);
}
