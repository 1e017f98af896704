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
class PointBatch;
struct PointRelocation;
PointPtr makePoint(const double* first, const double* last);
PointPtr makePoint(std::size_t n);

// Arenas: blocks of memory holding the points of one batch side by side, so
// that the index can later put each leaf's points next to one another. An
// arena is aligned to its largest size, so a point finds its arena by masking
// its own address; the arena counts the points it holds and is freed with
// the last of them (from any thread, like the points).
namespace point_arena {

constexpr std::size_t kBytes = std::size_t(1) << 14;
// The most an arena takes: malloc keeps a 16-byte header before each block,
// so one that ends this much short of the alignment leaves the next arena's
// block aligned already, and arenas follow one another without gaps.
constexpr std::size_t kLargest = kBytes - 16;

struct Header {
    // Live points in the arena, plus one while a PointBatch still fills it.
    std::atomic<std::uint32_t> live;
    std::uint32_t unused;
};

inline Header* of(const void* p) {
    return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(kBytes - 1));
}

// An arena of `bytes` (at most kLargest, header included), held once by its maker.
inline Header* create(std::size_t bytes) {
    void* raw = nullptr;
    if (posix_memalign(&raw, kBytes, bytes) != 0) throw std::bad_alloc();
    return new (raw) Header{{1}, 0};
}

inline void drop(Header* arena) {
    if (arena->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    arena->~Header();
    std::free(arena);
}

}  // namespace point_arena

// Changes made to points that some other handle holds too (a stored point
// changed through its Vector), which tables kept beside stored points (a
// leaf's prepared words) must notice: `epoch` counts them, so that a table
// made since the last one is known current without looking at its points;
// after one, each point's contentStamp tells whether it is the one changed.
namespace point_changes {

inline std::atomic<std::uint64_t> epoch{0};
// Stamps of points whose coordinates live in a heap buffer: above every
// length word, so that no stamp of one kind equals one of the other.
inline std::atomic<std::uint64_t> lastStamp{std::uint64_t{1} << 32};

}  // namespace point_changes

// The coordinates of one point, in a single allocation with its reference
// count: an 8-byte header, then the coordinates. Measuring a stored point
// therefore costs one run of adjacent cache lines instead of a control block
// and a separate buffer (at d = 8 the block is 72 bytes, two lines).
//
// A point made with n coordinates keeps room for them (and at least one
// slot) right after the header. A point can still grow through push_back:
// its coordinates then move to a heap buffer whose address takes the first
// inline slot, and a flag in the length word says so. Shrinking (clear) keeps
// whichever storage is in use. A point lives in a block of its own (makePoint)
// or in an arena with the rest of its batch (PointBatch), which another flag
// tells; PointPtr is the one handle type of both.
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
        const bool shared = !heldByOneHandle();
        const std::size_t n = size();
        if (n >= kLengthMask) throw std::length_error(tooManyCoordinates());
        if (!spilled()) {
            spillInto(n < 2 ? 4 : 2 * n);
        } else if (n == spill()->capacity) {
            Spill* grown = Spill::make(2 * n);
            std::memcpy(grown->values(), spill()->values(), n * sizeof(double));
            std::free(spill());
            setSpill(grown);
        }
        data()[n] = x;
        length_ = static_cast<std::uint32_t>(n + 1) | (length_ & kFlags);
        if (shared) noteSharedChange();
    }

    void clear() {
        length_ &= kFlags;
        if (!heldByOneHandle()) noteSharedChange();
    }

    // What tells this point's coordinates apart from what they were before
    // a change made while another handle held it: its length, or the stamp
    // of its heap buffer, which every such change renews. A move to another
    // block (the leaf-order layout) keeps it.
    std::uint64_t contentStamp() const { return spilled() ? spill()->stamp : (length_ & ~kInArena); }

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

    // The most coordinates a point holds: its length shares a 32-bit word
    // with two flags.
    static constexpr std::size_t mostCoordinates() { return kLengthMask; }
    static const char* tooManyCoordinates() { return "A point holds at most 1073741823 (2**30 - 1) coordinates."; }

    // Whether a single handle holds the point (a Vector that no index, batch
    // or other handle holds): only that handle's owner can reach it then.
    bool heldByOneHandle() const { return refs_.load(std::memory_order_acquire) == 1; }

    // Matches the allocation: no other code creates or frees a Point.
    static void operator delete(void* p) { std::free(p); }

    // The bytes a point made with n coordinates takes: the distance between
    // neighbours side by side in an arena.
    static std::size_t blockBytes(std::size_t n) { return sizeof(Point) + (n == 0 ? 1 : n) * sizeof(double); }

    // Whether the point holds n coordinates right after its header, as it
    // was made: not grown out to a buffer of its own, not shortened. What a
    // reader of rows at a fixed stride checks before it reads them.
    bool holdsInline(std::size_t n) const { return (length_ & ~kInArena) == n; }

private:
    friend class PointPtr;
    friend class PointBatch;
    friend struct PointRelocation;
    friend PointPtr makePoint(const double* first, const double* last);
    friend PointPtr makePoint(std::size_t n);

    static constexpr std::uint32_t kSpilled = 0x80000000u;
    static constexpr std::uint32_t kInArena = 0x40000000u;
    static constexpr std::uint32_t kFlags = kSpilled | kInArena;
    static constexpr std::uint32_t kLengthMask = kInArena - 1;

    // A heap buffer of coordinates: its capacity, then the values.
    struct Spill {
        std::size_t capacity;
        // contentStamp while the coordinates live here: 0 until a change
        // made while the point was shared.
        std::uint64_t stamp;
        double* values() { return reinterpret_cast<double*>(this + 1); }
        static Spill* make(std::size_t capacity) {
            if (capacity > kLengthMask) capacity = kLengthMask;
            void* raw = std::malloc(sizeof(Spill) + capacity * sizeof(double));
            if (raw == nullptr) throw std::bad_alloc();
            Spill* s = new (raw) Spill;
            s->capacity = capacity;
            s->stamp = 0;
            return s;
        }
    };

    explicit Point(std::uint32_t length) : refs_(0), length_(length) {}

    // A point of n coordinates, not yet written, with no reference.
    static Point* allocate(std::size_t n) {
        if (n > kLengthMask) throw std::length_error(tooManyCoordinates());
        void* raw = std::malloc(blockBytes(n));
        if (raw == nullptr) throw std::bad_alloc();
        return new (raw) Point(static_cast<std::uint32_t>(n));
    }

    double* slots() { return reinterpret_cast<double*>(this + 1); }
    const double* slots() const { return reinterpret_cast<const double*>(this + 1); }
    bool spilled() const { return (length_ & kSpilled) != 0; }
    bool inArena() const { return (length_ & kInArena) != 0; }
    Spill* spill() const {
        Spill* s;
        std::memcpy(&s, slots(), sizeof s);
        return s;
    }
    void setSpill(Spill* s) { std::memcpy(slots(), &s, sizeof s); }

    void noteSharedChange() {
        if (spilled()) spill()->stamp = point_changes::lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
        point_changes::epoch.fetch_add(1, std::memory_order_release);
    }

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
        const bool arena = inArena();
        this->~Point();
        if (arena)
            point_arena::drop(point_arena::of(this));
        else
            std::free(this);
    }

    std::atomic<std::uint32_t> refs_;
    std::uint32_t length_;
};

static_assert(sizeof(Point) == 8, "the coordinates start 8 bytes into a point's block");
static_assert(Point::mostCoordinates() == 1073741823, "tooManyCoordinates() names the limit");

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
    friend struct PointRelocation;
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

// Makes the points of one batch (the rows of an array, the points of a file)
// side by side in arenas, in the order they are made. A batch too small to
// fill a leaf gets blocks of its own, as makePoint gives. Not thread-safe;
// the points it made are.
class PointBatch {
public:
    // `rows`: how many points the batch expects, which sizes its last arena.
    explicit PointBatch(std::size_t rows) : left_(rows), arenas_(usesArenas(rows)) {}
    // Whether a batch of this many rows is made in arenas.
    static bool usesArenas(std::size_t rows) { return rows >= kFewestRows; }
    ~PointBatch() {
        if (arena_) point_arena::drop(arena_);
    }
    PointBatch(const PointBatch&) = delete;
    PointBatch& operator=(const PointBatch&) = delete;

    PointPtr make(const double* first, const double* last) {
        return makeFromBytes(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
    }

    // A point of the n coordinates stored from `bytes` on, which need not be
    // aligned for doubles (the arrays of a pickled state).
    PointPtr makeFromBytes(const char* bytes, std::size_t n) {
        Point* p;
        // Rows past those expected (a list that grew meanwhile) get blocks
        // of their own.
        if (!arenas_ || n > kLongest || left_ == 0) {
            p = Point::allocate(n);
        } else {
            --left_;
            const std::size_t block = Point::blockBytes(n);
            if (arena_ == nullptr || static_cast<std::size_t>(end_ - next_) < block) open(block);
            p = new (next_) Point(static_cast<std::uint32_t>(n) | Point::kInArena);
            next_ += block;
            arena_->live.fetch_add(1, std::memory_order_relaxed);
        }
        if (n != 0) std::memcpy(p->slots(), bytes, n * sizeof(double));
        return PointPtr(p);
    }

private:
    // Fewer rows than a leaf holds gain nothing from an arena.
    static constexpr std::size_t kFewestRows = 64;
    // Longer points get blocks of their own, so that an arena holds many.
    static constexpr std::size_t kLongest = (point_arena::kBytes / 4 - sizeof(Point)) / sizeof(double);

    // A new arena for the next point of `bytes` and as many of the rows left
    // as fit; the one being filled is let go.
    void open(std::size_t bytes) {
        const std::size_t want = sizeof(point_arena::Header) + bytes * (left_ + 1);
        const std::size_t size = want < point_arena::kLargest ? (want + 15) / 16 * 16 : point_arena::kLargest;
        point_arena::Header* fresh = point_arena::create(size);
        if (arena_) point_arena::drop(arena_);
        arena_ = fresh;
        next_ = reinterpret_cast<char*>(fresh) + sizeof(point_arena::Header);
        end_ = reinterpret_cast<char*>(fresh) + size;
    }

    std::size_t left_;
    bool arenas_;
    point_arena::Header* arena_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

// What moving points to other addresses needs, for the index's leaf-order
// layout alone: only a point that nothing but the mover's own handles hold
// may move, and every one of those handles must be renamed while it moves.
struct PointRelocation {
    // The bytes of p's block when it may move: it sits in an arena, keeps its
    // coordinates there, and exactly `holders` handles hold it. 0 otherwise.
    static std::size_t movableBytes(const Point* p, std::uint32_t holders) {
        if (!p->inArena() || p->spilled() || p->refs_.load(std::memory_order_acquire) != holders) return 0;
        return Point::blockBytes(p->size());
    }
    // A point is marked by a count of zero, which no live point has.
    static void mark(Point* p) { p->refs_.store(0, std::memory_order_relaxed); }
    static bool marked(const Point* p) { return p->refs_.load(std::memory_order_relaxed) == 0; }
    static void setCount(Point* p, std::uint32_t holders) { p->refs_.store(holders, std::memory_order_relaxed); }
    // A marked point's block, once copied away, holds where it went.
    static void forward(Point* from, Point* to) { std::memcpy(from->slots(), &to, sizeof to); }
    static Point* forwarded(const Point* from) {
        Point* to;
        std::memcpy(&to, from->slots(), sizeof to);
        return to;
    }
    // Renames a handle without counting: the count moved with the block.
    static void rename(PointPtr& h, Point* to) { h.p_ = to; }
};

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
