/*
 * Turns a file's size, MIME type and name into JSON.
 */
#include "VEQTandrel/core/BlobMeta.h"

namespace veq {

boost::json::object BlobMeta::toDict() const { return {{"size", size}, {"mime", mime}, {"name", name}}; }

} // namespace veq
