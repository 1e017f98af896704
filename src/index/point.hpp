#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

class PointPtr;
PointPtr makePoint(const double* first, const double* last);
PointPtr makePoint(std::size_t n);

// The coordinates of one point, in a single allocation with its reference
// count: an 8-byte header, then the coordinates. Measuring a stored point
// therefore costs one run of adjacent cache lines instead of a control block
// and a separate buffer (at d = 8 the block is 72 bytes, two lines).
//
// A point made with n coordinates keeps room for them (and at least one
// slot) right after the header. A point can still grow through push_back:
// its coordinates then move to a heap buffer whose address takes the first
// inline slot, and a flag in the length word says so. Shrinking (clear) keeps
// whichever storage is in use. Only stored points made by makePoint exist;
// PointPtr is their one handle type.
class Point {
public:
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;

    std::size_t size() const { return length_ & kLengthMask; }
    bool empty() const { return size() == 0; }

    const double* data() const { return spilled() ? spill()->values() : slots(); }
    double* data() { return spilled() ? spill()->values() : slots(); }
    const double* begin() const { return data(); }
    const double* end() const { return data() + size(); }
    double* begin() { return data(); }
    double* end() { return data() + size(); }

    double operator[](std::size_t i) const { return data()[i]; }
    double& operator[](std::size_t i) { return data()[i]; }

    // Appends x, moving the coordinates to a heap buffer when the inline
    // room cannot take them, and growing that buffer by doubling.
    void push_back(double x) {
        const std::size_t n = size();
        if (n >= kLengthMask) throw std::length_error("vector");
        if (!spilled()) {
            spillInto(n < 2 ? 4 : 2 * n);
        } else if (n == spill()->capacity) {
            Spill* grown = Spill::make(2 * n);
            std::memcpy(grown->values(), spill()->values(), n * sizeof(double));
            std::free(spill());
            setSpill(grown);
        }
        data()[n] = x;
        length_ = static_cast<std::uint32_t>(n + 1) | (length_ & kSpilled);
    }

    void clear() { length_ &= kSpilled; }

    // Equal coordinates; identity is the handle's business.
    bool operator==(const Point& o) const {
        const std::size_t n = size();
        if (n != o.size()) return false;
        const double* a = data();
        const double* b = o.data();
        for (std::size_t i = 0; i < n; ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }
    bool operator!=(const Point& o) const { return !(*this == o); }

    // Matches the allocation: no other code creates or frees a Point.
    static void operator delete(void* p) { std::free(p); }

private:
    friend class PointPtr;
    friend PointPtr makePoint(const double* first, const double* last);
    friend PointPtr makePoint(std::size_t n);

    static constexpr std::uint32_t kSpilled = 0x80000000u;
    static constexpr std::uint32_t kLengthMask = kSpilled - 1;

    // A heap buffer of coordinates: its capacity, then the values.
    struct Spill {
        std::size_t capacity;
        double* values() { return reinterpret_cast<double*>(this + 1); }
        static Spill* make(std::size_t capacity) {
            if (capacity > kLengthMask) capacity = kLengthMask;
            void* raw = std::malloc(sizeof(Spill) + capacity * sizeof(double));
            if (raw == nullptr) throw std::bad_alloc();
            Spill* s = new (raw) Spill;
            s->capacity = capacity;
            return s;
        }
    };

    explicit Point(std::uint32_t length) : refs_(0), length_(length) {}

    // The bytes a point made with n coordinates takes.
    static std::size_t blockBytes(std::size_t n) { return sizeof(Point) + (n == 0 ? 1 : n) * sizeof(double); }

    // A point of n coordinates, not yet written, with no reference.
    static Point* allocate(std::size_t n) {
        if (n > kLengthMask) throw std::length_error("vector");
        void* raw = std::malloc(blockBytes(n));
        if (raw == nullptr) throw std::bad_alloc();
        return new (raw) Point(static_cast<std::uint32_t>(n));
    }

    double* slots() { return reinterpret_cast<double*>(this + 1); }
    const double* slots() const { return reinterpret_cast<const double*>(this + 1); }
    bool spilled() const { return (length_ & kSpilled) != 0; }
    Spill* spill() const {
        Spill* s;
        std::memcpy(&s, slots(), sizeof s);
        return s;
    }
    void setSpill(Spill* s) { std::memcpy(slots(), &s, sizeof s); }

    void spillInto(std::size_t capacity) {
        Spill* s = Spill::make(capacity);
        std::memcpy(s->values(), slots(), size() * sizeof(double));
        setSpill(s);
        length_ |= kSpilled;
    }

    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (spilled()) std::free(spill());
        this->~Point();
        std::free(this);
    }

    std::atomic<std::uint32_t> refs_;
    std::uint32_t length_;
};

static_assert(sizeof(Point) == 8, "the coordinates start 8 bytes into a point's block");

// A point handle, counted inside the point. Identity is the pointer: two
// handles name the same point exactly when they hold the same object,
// whatever the coordinates.
class PointPtr {
public:
    PointPtr() noexcept = default;
    PointPtr(std::nullptr_t) noexcept {}
    // Takes a further reference to a point some handle already holds (this
    // is how pybind11 rebuilds a holder from the object it wraps).
    explicit PointPtr(Point* p) noexcept : p_(p) {
        if (p_) p_->retain();
    }
    PointPtr(const PointPtr& o) noexcept : PointPtr(o.p_) {}
    PointPtr(PointPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PointPtr& operator=(const PointPtr& o) noexcept {
        PointPtr(o).swap(*this);
        return *this;
    }
    PointPtr& operator=(PointPtr&& o) noexcept {
        PointPtr(std::move(o)).swap(*this);
        return *this;
    }
    ~PointPtr() {
        if (p_) p_->release();
    }

    void swap(PointPtr& o) noexcept { std::swap(p_, o.p_); }
    void reset() noexcept { PointPtr().swap(*this); }

    Point* get() const noexcept { return p_; }
    Point& operator*() const noexcept { return *p_; }
    Point* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(const PointPtr& a, const PointPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator!=(const PointPtr& a, const PointPtr& b) noexcept { return a.p_ != b.p_; }
    friend bool operator==(const PointPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
    friend bool operator!=(const PointPtr& a, std::nullptr_t) noexcept { return a.p_ != nullptr; }
    friend bool operator<(const PointPtr& a, const PointPtr& b) noexcept { return std::less<Point*>()(a.p_, b.p_); }

private:
    Point* p_ = nullptr;
};

// A new point holding the coordinates [first, last).
inline PointPtr makePoint(const double* first, const double* last) {
    const auto n = static_cast<std::size_t>(last - first);
    Point* p = Point::allocate(n);
    if (n != 0) std::memcpy(p->slots(), first, n * sizeof(double));
    return PointPtr(p);
}

// A new point of n zero coordinates, to be filled in place.
inline PointPtr makePoint(std::size_t n) {
    Point* p = Point::allocate(n);
    if (n != 0) std::memset(p->slots(), 0, n * sizeof(double));
    return PointPtr(p);
}

namespace std {
template <>
struct hash<PointPtr> {
    std::size_t operator()(const PointPtr& p) const noexcept { return std::hash<Point*>()(p.get()); }
};
}  // namespace std

// The metric. Empty until installed; calling it empty throws
// std::bad_function_call.
using DistanceFunction = std::function<double(const PointPtr&, const PointPtr&)>;

// Hints that a stored point is about to be measured: the first two cache
// lines of its block, which hold the header and the first coordinates. Blocks
// are only 16-byte aligned, so a long point may span more lines than these.
template <typename T>
inline void prefetchPoint(const T&) {}

inline void prefetchPoint(const PointPtr& p) {
    const Point* q = p.get();
    __builtin_prefetch(q);
    __builtin_prefetch(reinterpret_cast<const char*>(q) + 64);
}
