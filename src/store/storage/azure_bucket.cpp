#include "store/storage/bucket.h"
namespace tarnwick::storage {
base::Result<std::unique_ptr<Bucket>> OpenAzureBucket(const base::Context&, std::string_view) { return base::Fail("azblob: not built yet"); }
}
