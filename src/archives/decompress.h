#pragma once
// Decompressing readers over borrowed sources, and the pooled raw-deflate
// reader that zip members are inflated with.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/io.h"

namespace tarnwick::archives::detail {

enum class Compression { None, Gzip, Bzip2, Xz, Zstd };

// A reader of src's decompressed bytes; src is borrowed and must outlive it.
// gzip and xz read their first header at once and fail here when it is bad.
// Concatenated members (gzip, bzip2, xz) and frames (zstd) read as one.
base::Result<base::ReadCloserPtr> NewDecompressor(base::Reader& src, Compression c);
// The same over compressed bytes held in memory (data must outlive the
// reader), for a caller that reads whole headers and entries: the input is
// not copied and, where the decompressor buffers its own output, reads are
// not staged through a read-ahead buffer either. Compression must not be None.
base::Result<base::ReadCloserPtr> NewBytesDecompressor(std::string_view data, Compression c);

// The CRC-32 of gzip and zip (zlib's crc32 convention: start from 0, feed
// the previous result back in to go on). Folds with the CPU's carry-less
// multiply where it has one: two to three times faster than zlib's tables,
// which took a twentieth of the time of reading a .tar.gz of incompressible
// files.
uint32_t CRC32(uint32_t crc, std::span<const char> data);

// A raw-deflate reader over compressed bytes held in memory. Its inflate
// state comes from a process-wide pool and goes back on Close, so extracting
// many small members costs no allocation per member.
base::ReadCloserPtr NewFlateReader(std::string_view compressed);

// The decompressed size that the zstd frames making up data declare in
// their headers, or -1 when a frame leaves it out or data is not a whole
// sequence of frames.
int64_t ZstdDeclaredSize(std::string_view data);
// The decompressed size the index of the last xz stream in data records, or
// -1 when data does not end with a readable index. A hint only: it says
// nothing of earlier streams, and the blocks have not been decoded.
int64_t XzLastStreamSize(std::string_view data);
// Decodes the whole frames of data in one pass straight into out, whose size
// must be ZstdDeclaredSize(data): with the output all in place there is no
// window to copy out of. Fails on any decoding error or size mismatch.
base::Status ZstdDecodeAll(std::string_view data, std::span<char> out);

}  // namespace tarnwick::archives::detail
