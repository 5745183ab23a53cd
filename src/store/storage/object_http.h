#pragma once
// Pieces the S3 and Azure drivers share: a seekable reader over ranged GETs,
// a writer that uploads a stream in parts with a bounded number in flight,
// a small XML reader for the services' listing and error documents, and the
// percent-encoding their signatures are computed over.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "net/client.h"
#include "store/storage/bucket.h"

namespace tarnwick::storage {

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when
// keep_slash), with upper-case hex: the encoding both services sign.
std::string uriEncode(std::string_view s, bool keep_slash);

// Calls fn(path, text) for every element with text, path being the element
// names from the root joined with "/" ("ListBucketResult/Contents/Key"), in
// document order; fn(path, "") also runs when an element ends, so a caller
// can tell one record from the next.
base::Status walkXML(std::string_view doc, const std::function<void(std::string_view path, std::string_view text, bool end)>& fn);

// Reads at most 4096 bytes of a response body, trimmed, for error messages.
std::string errorBody(net::Response& resp);

// Size and modification time from the answer to a HEAD of an object (whose
// empty body is closed here).
Attributes AttributesFromHead(net::Response& resp);

// Opens the object at a byte offset (a ranged GET from offset to the end).
using RangeOpener = std::function<base::Result<net::Response>(int64_t offset)>;

// A seekable reader of an object of known size; seeking closes the current
// body and the next read opens a new range.
base::ReadCloserPtr NewRangeReader(RangeOpener open, net::Response first, int64_t size);

// The service side of a part upload.
class PartUploader {
 public:
  virtual ~PartUploader() = default;
  // The whole object in one request, for objects smaller than one part.
  virtual base::Status PutWhole(const base::Context& ctx, std::string data) = 0;
  virtual base::Status Begin(const base::Context& ctx) = 0;
  // Uploads part number (from 1); returns what Complete needs to name it.
  virtual base::Result<std::string> PutPart(const base::Context& ctx, int number, std::string data) = 0;
  virtual base::Status Complete(const base::Context& ctx, const std::vector<std::string>& parts) = 0;
  // Throws away every part sent; never commits anything.
  virtual void Abort(const base::Context& ctx) = 0;
};

// A BlobWriter that gathers opts.BufferSize bytes per part and keeps at most
// opts.MaxConcurrency parts in flight, so memory stays at a few parts
// however large the object.
std::unique_ptr<BlobWriter> NewPartWriter(const base::Context& ctx, std::unique_ptr<PartUploader> up,
                                          const WriterOptions& opts);

}  // namespace tarnwick::storage
