/*
 * Carries either a value or a VEQError, so that callers test ok() before they read one or the
 * other. The general template holds both in a variant; the void specialization needs only an
 * optional error, and its absence means success.
 */
#pragma once

#include "VEQTandrel/core/VEQError.h"

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace veq {

// A value or the protocol error that prevented it: expected failures travel as values.
template <class T> class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain T or a VEQError directly.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(VEQError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    const VEQError& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Start-up paths that are specified to throw use this.
    T valueOrThrow() && {
        // Turns the stored error into an exception; otherwise the value is moved out, which is why
        // this needs an rvalue Result.
        if (!ok()) throw std::get<1>(state_);
        return std::get<0>(std::move(state_));
    }

private:
    // Index 0 is the value, index 1 the error; ok() tests just that.
    std::variant<T, VEQError> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    // A default-made Result<void> is a success.
    Result() = default;
    Result(VEQError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const VEQError& error() const {
        assert(!ok());
        return *error_;
    }
    void valueOrThrow() const {
        if (error_) throw *error_;
    }

private:
    std::optional<VEQError> error_;
};

} // namespace veq
