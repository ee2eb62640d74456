// Forced into every source of the fuzz build of the whole module: clang 14
// knows no "adx" feature test, so the processor-dependent arithmetic is
// left out and the portable paths are fuzzed (the main tests cover the
// others).
#pragma once
#define __builtin_cpu_supports(feature) 0
