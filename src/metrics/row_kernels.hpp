#pragma once

// Block forms of the ready-made coordinate metrics (Euclidean, Manhattan,
// Chebyshev, Hamming, haversine): BoundQuery specialisations that measure
// many rows per call, one row per vector lane, each lane's result equal to
// the pair kernel's bit for bit (see row_kernels_lanes.inc). The vector
// paths are compiled for AVX2 and AVX-512F under target pragmas and chosen
// at run time (lanes.hpp); the portable path runs everywhere. Neither path
// lets a multiply and an add fuse: the pair kernels never fuse them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "metrics/block_metric.hpp"
#include "metrics/chebyshev.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/hamming.hpp"
#include "metrics/haversine.hpp"
#include "metrics/lanes.hpp"
#include "metrics/manhattan.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NEARIX_X86_LANES 1
#include <immintrin.h>
#endif

namespace nnds::metrics {

namespace row_kernels {

// The largest sum of squares whose root is at most `cutoff` (>= 0, finite):
// a greater sum's root is certainly greater than the cutoff.
inline double squareBelow(double cutoff) {
    double s = cutoff * cutoff;
    while (s > 0.0 && std::sqrt(s) > cutoff) s = std::nextafter(s, 0.0);
    for (double up = std::nextafter(s, kBeyond); up < kBeyond && std::sqrt(up) <= cutoff;
         up = std::nextafter(up, kBeyond))
        s = up;
    return s;
}

namespace portable {

// Four lanes in plain code: the rows' sums advance side by side, which
// keeps the floating-point units busy without vector instructions.
struct Vec {
    static constexpr std::size_t width = 4;
    struct D {
        double v[width];
    };
    struct Rows {};

    static Rows rowsAt(const double* const*) { return {}; }
    static D column(Rows, const double* const* p, std::size_t i) { return {{p[0][i], p[1][i], p[2][i], p[3][i]}}; }
    static void columns4(Rows rows, const double* const* p, std::size_t i, D* out) {
        for (std::size_t c = 0; c < 4; ++c) out[c] = column(rows, p, i + c);
    }
    static D zero() { return broadcast(0.0); }
    static D broadcast(double x) { return {{x, x, x, x}}; }
    template <typename Op>
    static D each(D a, D b, Op op) {
        for (std::size_t l = 0; l < width; ++l) a.v[l] = op(a.v[l], b.v[l]);
        return a;
    }
    static D sub(D a, D b) { return each(a, b, [](double x, double y) { return x - y; }); }
    static D mul(D a, D b) { return each(a, b, [](double x, double y) { return x * y; }); }
    static D add(D a, D b) { return each(a, b, [](double x, double y) { return x + y; }); }
    static D div(D a, D b) { return each(a, b, [](double x, double y) { return x / y; }); }
    static D unfused(D a) { return a; }
    static D sqrt(D a) {
        for (double& x : a.v) x = std::sqrt(x);
        return a;
    }
    static D abs(D a) {
        for (double& x : a.v) x = std::fabs(x);
        return a;
    }
    static D keepLarger(D largest, D d) {
        for (std::size_t l = 0; l < width; ++l)
            if (!(d.v[l] <= largest.v[l])) largest.v[l] = d.v[l];
        return largest;
    }
    static D countDiffering(D differing, D q, D x) {
        for (std::size_t l = 0; l < width; ++l) differing.v[l] += (q.v[l] != x.v[l]) ? 1.0 : 0.0;
        return differing;
    }
    static bool allAbove(D a, double bound) {
        bool all = true;
        for (double x : a.v) all &= x > bound;
        return all;
    }
    static void store(double* out, D a) { std::copy(a.v, a.v + width, out); }
};

#include "metrics/row_kernels_lanes.inc"

}  // namespace portable

#ifdef NEARIX_X86_LANES

#pragma GCC push_options
#pragma GCC target("avx2")

namespace avx2 {

struct Vec {
    static constexpr std::size_t width = 4;
    using D = __m256d;
    struct Rows {};

    static Rows rowsAt(const double* const*) { return {}; }
    static D column(Rows, const double* const* p, std::size_t i) { return _mm256_set_pd(p[3][i], p[2][i], p[1][i], p[0][i]); }
    // Coordinates i .. i + 3 of the four rows, one load per row, transposed.
    static void columns4(Rows, const double* const* p, std::size_t i, D* out) {
        const D r0 = _mm256_loadu_pd(p[0] + i), r1 = _mm256_loadu_pd(p[1] + i);
        const D r2 = _mm256_loadu_pd(p[2] + i), r3 = _mm256_loadu_pd(p[3] + i);
        const D evens01 = _mm256_unpacklo_pd(r0, r1), odds01 = _mm256_unpackhi_pd(r0, r1);
        const D evens23 = _mm256_unpacklo_pd(r2, r3), odds23 = _mm256_unpackhi_pd(r2, r3);
        out[0] = _mm256_permute2f128_pd(evens01, evens23, 0x20);
        out[1] = _mm256_permute2f128_pd(odds01, odds23, 0x20);
        out[2] = _mm256_permute2f128_pd(evens01, evens23, 0x31);
        out[3] = _mm256_permute2f128_pd(odds01, odds23, 0x31);
    }
    static D zero() { return _mm256_setzero_pd(); }
    static D broadcast(double x) { return _mm256_set1_pd(x); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D div(D a, D b) { return _mm256_div_pd(a, b); }
    // Opaque to the compiler, so that it cannot fuse this product into the
    // next add, whatever the build's floating-point contraction.
    static D unfused(D a) {
        __asm__("" : "+x"(a));
        return a;
    }
    static D sqrt(D a) { return _mm256_sqrt_pd(a); }
    static D abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static D keepLarger(D largest, D d) { return _mm256_blendv_pd(d, largest, _mm256_cmp_pd(d, largest, _CMP_LE_OQ)); }
    static D countDiffering(D differing, D q, D x) {
        return _mm256_add_pd(differing, _mm256_and_pd(_mm256_cmp_pd(q, x, _CMP_NEQ_UQ), _mm256_set1_pd(1.0)));
    }
    static bool allAbove(D a, double bound) {
        return _mm256_movemask_pd(_mm256_cmp_pd(a, _mm256_set1_pd(bound), _CMP_GT_OQ)) == 0xF;
    }
    static void store(double* out, D a) { _mm256_storeu_pd(out, a); }
};

#include "metrics/row_kernels_lanes.inc"

}  // namespace avx2

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace avx512 {

struct Vec {
    static constexpr std::size_t width = 8;
    using D = __m512d;
    // The rows' byte offsets from the first row, for gathers.
    struct Rows {
        __m512i offsets;
        const double* first;
    };

    static long long offsetOf(const double* p, const double* first) {
        return static_cast<long long>(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(first));
    }
    static Rows rowsAt(const double* const* p) {
        return {_mm512_set_epi64(offsetOf(p[7], p[0]), offsetOf(p[6], p[0]), offsetOf(p[5], p[0]),
                                 offsetOf(p[4], p[0]), offsetOf(p[3], p[0]), offsetOf(p[2], p[0]),
                                 offsetOf(p[1], p[0]), 0),
                p[0]};
    }
    static D column(const Rows& rows, const double* const*, std::size_t i) {
        return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, rows.offsets, rows.first + i, 1);
    }
    static void columns4(const Rows& rows, const double* const* p, std::size_t i, D* out) {
        for (std::size_t c = 0; c < 4; ++c) out[c] = column(rows, p, i + c);
    }
    static D zero() { return _mm512_setzero_pd(); }
    static D broadcast(double x) { return _mm512_set1_pd(x); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D div(D a, D b) { return _mm512_div_pd(a, b); }
    static D unfused(D a) {
        __asm__("" : "+v"(a));
        return a;
    }
    static D sqrt(D a) { return _mm512_mask_sqrt_pd(a, 0xFF, a); }
    static D abs(D a) { return _mm512_abs_pd(a); }
    static D keepLarger(D largest, D d) {
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(d, largest, _CMP_LE_OQ), d, largest);
    }
    static D countDiffering(D differing, D q, D x) {
        return _mm512_mask_add_pd(differing, _mm512_cmp_pd_mask(q, x, _CMP_NEQ_UQ), differing, _mm512_set1_pd(1.0));
    }
    static bool allAbove(D a, double bound) {
        return _mm512_cmp_pd_mask(a, _mm512_set1_pd(bound), _CMP_GT_OQ) == 0xFF;
    }
    static void store(double* out, D a) { _mm512_storeu_pd(out, a); }
};

#include "metrics/row_kernels_lanes.inc"

}  // namespace avx512

#pragma GCC pop_options

#endif  // NEARIX_X86_LANES

// Calls metric `Name`'s kernel over `rows` on the path `lanes` names.
#ifdef NEARIX_X86_LANES
#define NEARIX_ON_LANES(lanes, name, ...)                                \
    do {                                                                 \
        switch (lanes) {                                                 \
            case Lanes::avx512: avx512::name(__VA_ARGS__); return;       \
            case Lanes::avx2: avx2::name(__VA_ARGS__); return;           \
            case Lanes::portable: portable::name(__VA_ARGS__); return;   \
        }                                                                \
    } while (false)
#else
#define NEARIX_ON_LANES(lanes, name, ...) portable::name(__VA_ARGS__)
#endif

template <typename Kernel>
struct Lanewise;

template <>
struct Lanewise<Euclidean> {
    template <typename Rows>
    static void run(Lanes lanes, const double* q, std::size_t n, const Rows& rows, double cutoff, double* out) {
        NEARIX_ON_LANES(lanes, euclidean, q, n, rows, cutoff, out);
    }
};
template <>
struct Lanewise<Manhattan> {
    template <typename Rows>
    static void run(Lanes lanes, const double* q, std::size_t n, const Rows& rows, double cutoff, double* out) {
        NEARIX_ON_LANES(lanes, manhattan, q, n, rows, cutoff, out);
    }
};
template <>
struct Lanewise<Chebyshev> {
    template <typename Rows>
    static void run(Lanes lanes, const double* q, std::size_t n, const Rows& rows, double cutoff, double* out) {
        NEARIX_ON_LANES(lanes, chebyshev, q, n, rows, cutoff, out);
    }
};
template <>
struct Lanewise<Hamming> {
    template <typename Rows>
    static void run(Lanes lanes, const double* q, std::size_t n, const Rows& rows, double cutoff, double* out) {
        NEARIX_ON_LANES(lanes, hamming, q, n, rows, cutoff, out);
    }
};

#undef NEARIX_ON_LANES

// The block form of a fixed-length coordinate metric: rows of the query's
// length measured in lanes.
template <typename Kernel>
class LanewiseQuery {
public:
    LanewiseQuery(const Kernel& kernel, const double* query, std::size_t length, Lanes lanes = activeLanes())
        : kernel_(kernel), query_(query), length_(length), lanes_(lanes) {}

    template <typename Rows>
    std::size_t acceptedRows(const Rows& rows) const {
        return leadingRowsAccepted(rows, [this](std::size_t n) { return n == length_; });
    }

    template <typename Rows>
    void measure(const Rows& rows, double cutoff, double* out) const {
        const std::size_t accepted = acceptedRows(rows);
        if (accepted > 0) Lanewise<Kernel>::run(lanes_, query_, length_, rows.prefix(accepted), cutoff, out);
        if (accepted < rows.size()) kernel_(query_, length_, rows.row(accepted), rows.lengthOf(accepted));
    }

private:
    const Kernel& kernel_;
    const double* query_;
    std::size_t length_;
    Lanes lanes_;
};

// Haversine's block form: sines and arcsines are the C library's, one row
// at a time as in the pair kernel, so the lanes would gain nothing exact.
// The query's cosine is worked out once, and a row whose haversine already
// puts it beyond the cutoff skips the root and the arcsine.
class HaversineQuery {
public:
    HaversineQuery(const Haversine& kernel, const double* query, std::size_t length, Lanes = activeLanes())
        : kernel_(kernel), query_(query), length_(length), cosLat_(length == 2 ? std::cos(query[0]) : 0.0) {}

    template <typename Rows>
    std::size_t acceptedRows(const Rows& rows) const {
        if (length_ != 2) return 0;
        return leadingRowsAccepted(rows, [](std::size_t n) { return n == 2; });
    }

    template <typename Rows>
    void measure(const Rows& rows, double cutoff, double* out) const {
        const std::size_t accepted = acceptedRows(rows);
        const double beyond = haversineBeyond(cutoff);
        for (std::size_t r = 0; r < accepted; ++r) {
            const double* b = rows.row(r);
            const double sinLat = std::sin(0.5 * (query_[0] - b[0]));
            const double sinLon = std::sin(0.5 * (query_[1] - b[1]));
            const double h = sinLat * sinLat + cosLat_ * std::cos(b[0]) * sinLon * sinLon;
            out[r] = h > beyond ? kBeyond : 2.0 * std::asin(std::sqrt(std::min(h, 1.0)));
        }
        if (accepted < rows.size()) kernel_(query_, length_, rows.row(accepted), rows.lengthOf(accepted));
    }

    // The haversine past which the angle certainly exceeds `cutoff`: the
    // haversine of the cutoff, raised by far more than the few units in the
    // last place that the sine, root and arcsine can each be off by; +inf
    // when no haversine (at most 1) is certainly beyond.
    static double haversineBeyond(double cutoff) {
        if (!(stopsEarlyAt(cutoff) && cutoff < 3.0)) return kBeyond;
        const double s = std::sin(0.5 * cutoff);
        return s * s * (1.0 + 1e-9) + 1e-300;
    }

private:
    const Haversine& kernel_;
    const double* query_;
    std::size_t length_;
    double cosLat_;
};

}  // namespace row_kernels

template <>
class BoundQuery<Euclidean> : public row_kernels::LanewiseQuery<Euclidean> {
    using LanewiseQuery::LanewiseQuery;
};
template <>
class BoundQuery<Manhattan> : public row_kernels::LanewiseQuery<Manhattan> {
    using LanewiseQuery::LanewiseQuery;
};
template <>
class BoundQuery<Chebyshev> : public row_kernels::LanewiseQuery<Chebyshev> {
    using LanewiseQuery::LanewiseQuery;
};
template <>
class BoundQuery<Hamming> : public row_kernels::LanewiseQuery<Hamming> {
    using LanewiseQuery::LanewiseQuery;
};
template <>
class BoundQuery<Haversine> : public row_kernels::HaversineQuery {
    using HaversineQuery::HaversineQuery;
};

}  // namespace nnds::metrics
