#pragma once

// Ownership of the handles C libraries hand out. Private to VEQTandrel/platform, like the libraries.

#include <memory>

namespace veq {

namespace platform {

// Gives a C library's object back through the library's own function.
template <auto Free> struct FreeWith {
    template <class T> void operator()(T* p) const { Free(p); }
};

// A C handle that lives exactly as long as its owner: given back with `Free` when the owner goes.
template <class T, auto Free> using Owned = std::unique_ptr<T, FreeWith<Free>>;

} // namespace platform

} // namespace veq
