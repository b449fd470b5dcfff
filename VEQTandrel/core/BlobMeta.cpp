#include "VEQTandrel/core/BlobMeta.h"

boost::json::object BlobMeta::toDict() const { return {{"size", size}, {"mime", mime}, {"name", name}}; }
