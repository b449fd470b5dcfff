#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace veq {

// A file found by its SHA-256 digest.
struct BlobMeta {
    std::int64_t size = 0;
    std::string mime;
    std::string name;

    boost::json::object toDict() const;
};

} // namespace veq
