#pragma once

// Marks what the executable calls across the shared library's boundary; everything else stays
// hidden.
#define VEQ_EXPORT __attribute__((visibility("default")))
