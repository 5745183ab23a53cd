#include "store/storage/gcs_storage.h"
namespace tarnwick::storage {
base::Result<std::unique_ptr<Storage>> OpenGCS(const base::Context&, std::string_view) { return base::Fail("gcs: not built yet"); }
}
