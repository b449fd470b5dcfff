#pragma once

// Owning handles for the GLib objects the platform layer uses. Private to VEQTandrel/platform:
// GLib's types never reach the rest of the code.

#include "VEQTandrel/platform/OwnedHandle.h"

#include <gio/gio.h>

namespace veq {

namespace platform::glib {

namespace detail {
// A source attached to a context is taken off it before its last reference goes.
inline void destroySource(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
} // namespace detail

template <class T> using Object = Owned<T, g_object_unref>;
using Variant = Owned<GVariant, g_variant_unref>;
using VariantIter = Owned<GVariantIter, g_variant_iter_free>;
using MainContext = Owned<GMainContext, g_main_context_unref>;
using HashTable = Owned<GHashTable, g_hash_table_unref>;
using AttachedSource = Owned<GSource, detail::destroySource>;
// Text and text lists GLib allocated.
using Chars = Owned<gchar, g_free>;
using Strv = Owned<gchar*, g_strfreev>;

// The error a GLib call reports through its GError** parameter, freed when this goes:
// `call(..., error.out())`, then `error.get()` once the call has said it failed.
class ErrorOut {
public:
    ErrorOut() = default;
    ~ErrorOut() { g_clear_error(&error_); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;

    // For one call; an error an earlier call left here is freed first.
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    // Null when the call reported none, as some report a failure without one.
    const GError* get() const { return error_; }

private:
    GError* error_ = nullptr;
};

} // namespace platform::glib

} // namespace veq
