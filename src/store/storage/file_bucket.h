#pragma once
// Local files as object readers: the file driver and Blob's fast path read
// blobs through the same plain, seekable file reader.
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

// Opens path read-only. A missing file (or a directory where a blob would
// be) fails with an error wrapping ErrCodeNotFound.
base::Result<base::ReadCloserPtr> OpenLocalFile(const std::string& path);

// Removes the file driver's temporary files below root last modified before
// cutoff, and measures the others.
base::Result<TempSweep> SweepTempFiles(const base::Context& ctx, const std::string& root, base::Time cutoff);

}  // namespace tarnwick::storage
