#pragma once

#include <cstddef>
#include <cstdint>

// What the index's flat hash tables (the point table and the entry locator)
// share: power-of-two arrays of slots, linear probing from a Fibonacci-hashed
// home slot, and erasure by shifting later entries back instead of leaving
// tombstones.
namespace nnds::probing {

// The top bits of key times 2^64 / phi: aligned addresses and consecutive
// numbers both spread. `shift` is 64 minus the table's log2 size.
inline std::size_t homeSlot(std::uint64_t key, int shift) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

// When slot `hole` empties, the entry in slot j (further along the same
// cluster) must stay put exactly when its home h lies cyclically in
// (hole, j]: moved into the hole, it would sit before its home and no longer
// be found.
inline bool mustStay(std::size_t hole, std::size_t j, std::size_t h) {
    return hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
}

// A table of at least `slots` slots (and at least 8): its size, a power of
// two, and the shift that goes with it.
struct TableSize {
    std::size_t slots;
    int shift;
};

inline TableSize tableSizeFor(std::size_t slots) {
    std::size_t size = 8;
    int bits = 3;
    while (size < slots) {
        size *= 2;
        ++bits;
    }
    return {size, 64 - bits};
}

}  // namespace nnds::probing
