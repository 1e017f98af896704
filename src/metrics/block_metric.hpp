#pragma once

// Measuring one query against many stored rows in one call: the query is
// bound once (BoundQuery), then each call measures `count` rows, side by
// side in a block or listed by pointer, and writes one distance per row.
//
// out[r] is what the pair kernel gives for (query, row r), the query being
// the pair's first argument, bit for bit; except that a call may be given
// a cutoff, and then a row whose distance is certainly greater than the
// cutoff may get +infinity (kBeyond) in place of its distance. A search
// passes its reach: an answer must lie within it (SearchR admits d <=
// radius; SearchK, once full, only d < the k-th, or the query itself at
// d < DBL_EPSILON, so it passes its reach raised to DBL_EPSILON at least),
// so a row beyond it is
// dropped whether it reads its distance or +infinity, and a NaN distance is
// dropped just the same. Only a kernel whose running value can only grow
// stops early: a Chebyshev maximum does not (a NaN coordinate resets it),
// nor does any user function (its calls are the user's to see). A cutoff
// of +infinity, NaN or below 0 asks for every distance exactly.
//
// Rows whose length the kernel refuses: the rows before the first such one
// are measured, then the pair kernel is called on it and throws what it
// throws for that pair (CompiledDistance counts the calls as a pair loop
// would).
//
// The pair form stays for everything else: BoundQuery<Kernel> loops over
// the pair kernel for any kernel without a block form of its own (user C
// functions, numba, Python metrics), with every call made in row order.
//
// A user's compiled metric may offer a block form too, bound by a call of
// its own (user_block_metric.hpp, docs/block-metrics.md).

#include <cstddef>
#include <limits>

namespace nnds::metrics {

// What a row certainly beyond the cutoff may read.
constexpr double kBeyond = std::numeric_limits<double>::infinity();

// Whether a cutoff lets a kernel stop early at all.
inline bool stopsEarlyAt(double cutoff) { return cutoff >= 0.0 && cutoff < kBeyond; }

// Rows side by side: row r starts at first + r * stride and holds `length`
// values (a leaf block; stride >= length).
struct StridedRows {
    const double* first;
    std::size_t length;
    std::size_t count;
    std::size_t stride;

    const double* row(std::size_t r) const { return first + r * stride; }
    std::size_t lengthOf(std::size_t) const { return length; }
    std::size_t size() const { return count; }
    StridedRows prefix(std::size_t n) const { return {first, length, n, stride}; }
};

// Rows wherever they are: row r at rows[r], lengths[r] values.
struct ListedRows {
    const double* const* rows;
    const std::size_t* lengths;
    std::size_t count;

    const double* row(std::size_t r) const { return rows[r]; }
    std::size_t lengthOf(std::size_t r) const { return lengths[r]; }
    std::size_t size() const { return count; }
    ListedRows prefix(std::size_t n) const { return {rows, lengths, n}; }
};

// The number of leading rows whose length `accepts(length)` allows.
template <typename Rows, typename Accepts>
std::size_t leadingRowsAccepted(const Rows& rows, Accepts accepts) {
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!accepts(rows.lengthOf(r))) return r;
    return rows.size();
}
template <typename Accepts>
std::size_t leadingRowsAccepted(const StridedRows& rows, Accepts accepts) {
    return accepts(rows.length) ? rows.count : 0;
}

// The default: one pair call per row, in row order, the cutoff unused.
template <typename Kernel>
class BoundQuery {
public:
    BoundQuery(const Kernel& kernel, const double* query, std::size_t length)
        : kernel_(kernel), query_(query), length_(length) {}

    // Rows the kernel accepts: every one (the pair kernel itself refuses).
    template <typename Rows>
    std::size_t acceptedRows(const Rows& rows) const {
        return rows.size();
    }

    template <typename Rows>
    void measure(const Rows& rows, double /*cutoff*/, double* out) const {
        for (std::size_t r = 0; r < rows.size(); ++r) out[r] = kernel_(query_, length_, rows.row(r), rows.lengthOf(r));
    }

    const Kernel& kernel() const { return kernel_; }
    const double* query() const { return query_; }
    std::size_t length() const { return length_; }

private:
    const Kernel& kernel_;
    const double* query_;
    std::size_t length_;
};

// Whether a bound query is to be measured in blocks: every kernel's is,
// except where a user's bind declined the query (user_block_metric.hpp).
template <typename Bound>
bool boundQueryReady(const Bound&) {
    return true;
}

}  // namespace nnds::metrics
