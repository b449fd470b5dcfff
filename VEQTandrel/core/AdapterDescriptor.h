#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace veq {

// One adapter as the phone sees it.
struct AdapterDescriptor {
    std::string id;
    std::string name;
    std::string health;
    std::vector<std::string> capabilities;

    boost::json::object toDict() const;
};

} // namespace veq
