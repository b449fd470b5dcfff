#pragma once

// Marks what the executable uses across the shared library's boundary; everything else stays
// hidden. A class the executable makes, holds or catches is marked whole, so that its type is one
// type on both sides; otherwise only the functions it calls are. VEQTandrel.map lets nothing else
// out, not even what third-party headers mark visible themselves.
#define VEQ_EXPORT __attribute__((visibility("default")))
