#pragma once

// Which vector instructions the row kernels use: the widest this CPU and
// its operating system support, unless NEARIX_LANES (portable, avx2,
// avx512) asks for a narrower set, so that a test run can take each path.
// One build serves every x86-64: the wider paths are compiled for their
// instructions alone and chosen when the program runs.

#include <cstdlib>
#include <cstring>

namespace nnds::metrics {

enum class Lanes { portable = 0, avx2 = 1, avx512 = 2 };

inline const char* nameOf(Lanes lanes) {
    switch (lanes) {
        case Lanes::avx2: return "avx2";
        case Lanes::avx512: return "avx512";
        case Lanes::portable: break;
    }
    return "portable";
}

// The widest set this machine runs.
inline Lanes widestLanes() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const Lanes widest = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Lanes::avx512;
        if (__builtin_cpu_supports("avx2")) return Lanes::avx2;
        return Lanes::portable;
    }();
    return widest;
#else
    return Lanes::portable;
#endif
}

// The set asked for by name, no wider than the machine runs; an unknown or
// missing name asks for the widest.
inline Lanes lanesNamed(const char* name) {
    const Lanes widest = widestLanes();
    Lanes asked = widest;
    if (name != nullptr) {
        if (std::strcmp(name, "portable") == 0) asked = Lanes::portable;
        else if (std::strcmp(name, "avx2") == 0) asked = Lanes::avx2;
    }
    return static_cast<int>(asked) < static_cast<int>(widest) ? asked : widest;
}

// The set the kernels use, fixed when first asked.
inline Lanes activeLanes() {
    static const Lanes active = lanesNamed(std::getenv("NEARIX_LANES"));
    return active;
}

}  // namespace nnds::metrics
