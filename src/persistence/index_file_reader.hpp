#pragma once

// Reads an index back from its text file.
//
// The file is read into a fresh index that replaces the target only when
// everything has been read and checked, so a failed load leaves the target as
// it was. Beyond what a well-formed file needs, the reader refuses every
// structure that the tree code could not work on safely (a node without
// pivot, range lists too short for the searches, an internal node holding
// points, counters that disagree with the tree...) with std::invalid_argument
// naming the offending line. It stays lenient where nothing depends on the
// text: label words, the values of child tokens, and whatever follows the
// numbers of a coordinates or points line.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/background_release.hpp"
#include "index/leaf_order.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "persistence/header_fields.hpp"
#include "persistence/number_text.hpp"
#include "persistence/posix_file.hpp"

namespace nnds {
namespace file_detail {

using GNAT = NearestNeighborsGNAT<PointPtr>;

// The file's lines, one at a time, with their numbers (from 1). The buffer
// always keeps a NUL behind its data, so that a number at the very end of a
// file without a final line feed is still properly terminated for strtod.
class LineSource {
public:
    explicit LineSource(const std::string& filename) {
        ReadableFile file = openForReading(filename);
        fd_ = std::move(file.fd);
        size_ = file.size;
        // Whole small files in one read; a fill doubles the buffer when needed.
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, kBlock)) + 1);
        buffer_[0] = '\0';
    }

    // Lines of a text already in memory.
    struct FromText {};
    LineSource(FromText, std::string_view text) : size_(text.size()), end_(text.size()), eof_(true) {
        buffer_.reserve(text.size() + 1);
        buffer_.assign(text.begin(), text.end());
        buffer_.push_back('\0');
    }

    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // Reads the next line without its line feed. False at the end of the file.
    bool next(std::string_view& line) {
        for (;;) {
            const char* data = buffer_.data();
            if (const void* nl = std::memchr(data + begin_, '\n', end_ - begin_)) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
                line = std::string_view(data + begin_, at - begin_);
                begin_ = at + 1;
                ++number_;
                return true;
            }
            if (eof_) {
                if (begin_ == end_) return false;
                line = std::string_view(data + begin_, end_ - begin_);
                begin_ = end_;
                ++number_;
                return true;
            }
            fill();
        }
    }

    // Number of the line last returned.
    std::size_t number() const { return number_; }
    // Size of the file (of the text).
    std::uint64_t fileSize() const { return size_; }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 20;

    void fill() {
        // Keep the unfinished line, and make room when it fills the buffer.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - 1 - end_ < std::min(kBlock, buffer_.size()) / 2) buffer_.resize(2 * buffer_.size());
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - 1 - end_);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("Could not read file: ") + std::strerror(errno));
            }
            if (n == 0) eof_ = true;
            end_ += static_cast<std::size_t>(n);
            buffer_[end_] = '\0';
            return;
        }
    }

    FileDescriptor fd_;
    std::uint64_t size_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t number_ = 0;
    bool eof_ = false;
};

[[noreturn]] inline void malformed(std::size_t line, const std::string& what) {
    throw std::invalid_argument("Malformed index file at line " + std::to_string(line) + ": " + what);
}

// The tree slots of `index` that slotAt(m) names for m < count (numbered in
// pre-order: each node's pivot, then its points), which a state marks
// removed. They must be distinct entries of the tree, and of the kind the
// removal mode marks: under incremental removal a removed leaf entry has
// left its leaf, so only pivots carry marks; otherwise a removed pivot
// rebuilds the tree at once, so only leaf entries do. Any other state would
// have the searches answer with removed points and the removals free
// entries that marks still name.
template <typename SlotAt>
std::vector<const PointPtr*> markedEntries(const GNAT& index, std::size_t count, SlotAt&& slotAt) {
    const auto bad = [](const std::string& what) {
        throw std::invalid_argument("Malformed index state: " + what);
    };
    std::vector<const PointPtr*> slots;
    std::vector<bool> pivots;
    index.forEachNode([&](const GNAT::Node& node) {
        slots.push_back(&node.pivot);
        pivots.push_back(true);
        for (const PointPtr& p : node.points) {
            slots.push_back(&p);
            pivots.push_back(false);
        }
    });
    std::vector<const PointPtr*> chosen;
    chosen.reserve(std::min(count, slots.size()));
    for (std::size_t m = 0; m < count; ++m) {
        const std::uint64_t s = slotAt(m);
        if (s >= slots.size() || slots[s] == nullptr) bad("bad removed slot " + std::to_string(s));
        if (pivots[s] != index.incrementalRemoval)
            bad("removed slot " + std::to_string(s) + " is " + (pivots[s] ? "a pivot" : "a leaf entry") +
                (index.incrementalRemoval ? ", which incremental removal does not mark"
                                          : ", which removal does not mark without incremental removal"));
        chosen.push_back(slots[s]);
        slots[s] = nullptr;
    }
    return chosen;
}

// Reads the whole file into `fresh`, an index that holds nothing yet but the
// target's metric and random generator.
class IndexReader {
public:
    IndexReader(LineSource& in, GNAT& fresh) : in_(in), index_(fresh) {}

    // Marks the removed points at these entry slots (numbered in pre-order:
    // each node's pivot, then its points) instead of finding them by searches:
    // no distance is measured, and no metric is needed.
    IndexReader(LineSource& in, GNAT& fresh, const std::vector<std::uint64_t>& markedSlots)
        : in_(in), index_(fresh), markedSlots_(&markedSlots) {}

    void read() {
        readHeader();
        readDataset();
        readRemoved();
        readTree();
        remark();
        // A file written after a failed split keeps that leaf whole; the
        // loaded index owes the split as the saved one did.
        index_.splitOwed = index_.holdsOversizedLeaf();
    }

private:
    struct Binding {
        PointPtr point;
        // Number of tree slots that hold the point.
        std::size_t stored = 0;
        // Number of removed marks that name it.
        std::size_t marked = 0;
    };

    struct Cursor {
        const char* p;
        const char* end;
    };

    static constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kDegreeLine = file_text::headerLine("degree");
    static constexpr std::size_t kSizeLine = file_text::headerLine("size");
    static constexpr std::size_t kNextDataIndexLine = file_text::headerLine("nextDataIndex");

    std::string_view line(const char* what) {
        std::string_view text;
        if (!in_.next(text)) malformed(in_.number() + 1, what);
        return text;
    }

    // A record line: its first word is a label that carries nothing.
    Cursor fieldsOf(std::string_view text) {
        const char* end = text.data() + text.size();
        const char* p = file_text::skipBlanks(text.data(), end);
        return {file_text::skipWord(p, end), end};
    }

    std::uint64_t number(Cursor c, std::uint64_t max, const std::string& what) {
        std::uint64_t v = 0;
        if (!file_text::scanUnsigned(c.p, c.end, max, v)) malformed(in_.number(), what);
        return v;
    }

    // The next word of a radius line, empty when there is none (which stod
    // refuses like any other non-number).
    static double radius(Cursor c) {
        const char* word = file_text::skipBlanks(c.p, c.end);
        return file_text::parseDouble(word, file_text::skipWord(word, c.end));
    }

    static void ranges(Cursor c, std::vector<double>& out) {
        out.clear();
        for (const char* p = file_text::skipBlanks(c.p, c.end); p != c.end; p = file_text::skipBlanks(p, c.end)) {
            const char* wordEnd = file_text::skipWord(p, c.end);
            out.push_back(file_text::parseDouble(p, wordEnd));
            p = wordEnd;
        }
    }

    // The binding of a point index, which must have one.
    Binding& bound(std::uint64_t i) {
        if (i < dense_.size()) {
            if (!dense_[i].point) throw std::out_of_range("unordered_map::at: key not found");
            return dense_[i];
        }
        const auto it = sparse_.find(static_cast<std::uint32_t>(i));
        if (it == sparse_.end()) throw std::out_of_range("unordered_map::at: key not found");
        return it->second;
    }

    Binding& binding(std::uint32_t i) { return i < dense_.size() ? dense_[i] : sparse_[i]; }

    // Every header value goes to its member; among them offset, so that the
    // re-marking searches rotate from the saved start, as the saved index's
    // own searches would.
    void readHeader() {
        std::uint64_t largest[file_text::kHeaderFields] = {};
        file_text::forEachHeaderValue(index_, [&](int k, const auto& member) {
            largest[k] = std::numeric_limits<std::decay_t<decltype(member)>>::max();
        });
        std::uint64_t values[file_text::kHeaderFields] = {};
        line("the file is empty");
        for (int k = 0; k < file_text::kHeaderFields; ++k) {
            const Cursor c = fieldsOf(line("the header is cut short"));
            values[k] = number(c, largest[k], std::string("expected the value of ") + file_text::kHeaderLabels[k]);
        }
        file_text::forEachHeaderValue(index_, [&](int k, auto& member) {
            member = static_cast<std::decay_t<decltype(member)>>(values[k]);
        });
        if (index_.degree == 0) malformed(kDegreeLine, "degree must be at least 1");
        index_.rebalancing = index_.rebuildSize != GNAT::kNoGrowthRebuild;
        // Checked against the tree once it is read; the re-marking recounts
        // the index's own.
        size_ = index_.size_;
        readRemovalMode();
        line("the file ends after the header");
    }

    // The mode line, when there is one, sets the removal mode: a file written
    // under incremental removal loads into that mode whatever the loading
    // index's. Without it (default-mode files, and every older file) the
    // loading index keeps its own.
    void readRemovalMode() {
        const std::string_view text = line("the file ends after the header");
        const std::string_view label = file_text::kIncrementalRemovalLabel;
        const char* begin = file_text::skipBlanks(text.data(), text.data() + text.size());
        const std::string_view rest(begin, static_cast<std::size_t>(text.data() + text.size() - begin));
        if (rest.substr(0, label.size()) != label) return;
        const std::uint64_t on = number(fieldsOf(text), 1, "expected the value of incrementalRemoval (0 or 1)");
        index_.incrementalRemoval = on == 1;
        line("the file ends after the header");
    }

    void readDataset() {
        // Most files name every number below nextDataIndex, and those are
        // bound through a plain array; the file's size bounds its length (an
        // entry takes at least three bytes).
        const std::uint64_t guess = std::min<std::uint64_t>(index_.nextDataIndex, in_.fileSize() / 3);
        dense_.resize(static_cast<std::size_t>(guess));
        index_.pointNumbers.reserve(static_cast<std::size_t>(guess));
        // Under incremental removal points leave one at a time, and an arena
        // lives as long as any of its points: there each gets a block of its
        // own, which its removal gives back.
        PointBatch made(index_.incrementalRemoval ? 0 : static_cast<std::size_t>(guess));

        bool any = false;
        std::uint64_t highest = 0;
        std::vector<double> coords;
        for (;;) {
            const std::string_view head = line("the file ends inside the Dataset section");
            if (head.empty()) break;
            const auto i = static_cast<std::uint32_t>(
                number({head.data(), head.data() + head.size()}, kMax32, "expected a point index"));
            any = true;
            highest = std::max<std::uint64_t>(highest, i);

            const std::string_view text = line("the file ends inside the Dataset section");
            if (text.find("null") != std::string_view::npos) continue;  // an empty handle: not stored
            coords.clear();
            const char* end = text.data() + text.size();
            for (const char* p = file_text::skipBlanks(text.data(), end); p != end;
                 p = file_text::skipBlanks(p, end)) {
                // A coordinate keeps what strtod makes of it: an infinity
                // when it overflows, a subnormal or zero when it underflows.
                double x;
                const char* after = file_text::scanDouble(p, end, x);
                if (after == p) break;
                coords.push_back(x);
                p = after;
            }
            PointPtr point = made.make(coords.data(), coords.data() + coords.size());

            // A repeated index names the later point: binding the number
            // again drops the earlier point from the table, where it could
            // never be referred to and would make a later save write two
            // points under one number.
            Binding& b = binding(i);
            index_.pointNumbers.assignNew(point, i);
            b.point = std::move(point);
            readOneMore();
        }
        // Points added after the load take their numbers from nextDataIndex.
        // Past 2^32 the numbers wrap anyway and nothing can be checked.
        if (any && index_.nextDataIndex <= kMax32 && highest >= index_.nextDataIndex)
            malformed(kNextDataIndexLine, "nextDataIndex " + std::to_string(index_.nextDataIndex) +
                                              " is not above the point index " + std::to_string(highest));
    }

    void readRemoved() {
        line("the file ends before the Removed section");
        for (;;) {
            const std::string_view text = line("the file ends inside the Removed section");
            if (text.empty()) break;
            const std::uint64_t i =
                number({text.data(), text.data() + text.size()}, kMax32, "expected a point index");
            removedList_.emplace_back(static_cast<std::uint32_t>(i), in_.number());
        }
    }

    // Nine lines from "N: " on. Returns the number of child records that
    // follow. `siblings` is the number of children of the node's parent (0 for
    // the root): a child's range lists need an entry for each of them.
    std::size_t readRecord(GNAT::Node& node, std::size_t siblings) {
        const char* const cut = "node record cut short";
        node.degree = static_cast<std::uint32_t>(number(fieldsOf(line(cut)), kMax32, "expected the node's degree"));
        node.radiusMin = radius(fieldsOf(line(cut)));
        node.radiusMax = radius(fieldsOf(line(cut)));
        ranges(fieldsOf(line(cut)), rangeMin_);
        checkRanges(rangeMin_, siblings, "childRangeMin");
        ranges(fieldsOf(line(cut)), rangeMax_);
        checkRanges(rangeMax_, siblings, "childRangeMax");
        // Both lists are as long as the longer; the searches read only the
        // first `siblings` entries, and the writer writes back what was read.
        node.childRangeMin = index_.rangePool.allocate(rangeMin_.size(), 0.0);
        std::copy(rangeMin_.begin(), rangeMin_.end(), node.childRangeMin.begin());
        node.childRangeMax = index_.rangePool.allocate(rangeMax_.size(), 0.0);
        std::copy(rangeMax_.begin(), rangeMax_.end(), node.childRangeMax.begin());

        const std::uint64_t pivotNumber = number(fieldsOf(line(cut)), kMax32, "node without pivot");
        Binding& pivot = bound(pivotNumber);
        node.pivot = pivot.point;
        node.pivotNumber = static_cast<std::uint32_t>(pivotNumber);
        ++pivot.stored;

        Cursor c = fieldsOf(line(cut));
        const std::size_t pointsLine = in_.number();
        held_.clear();
        heldNumbers_.clear();
        std::uint64_t i = 0;
        while ((c.p = file_text::scanUnsigned(c.p, c.end, kMax32, i)) != nullptr) {
            Binding& b = bound(i);
            held_.push_back(&b);
            heldNumbers_.push_back(static_cast<std::uint32_t>(i));
            ++b.stored;
        }
        node.points.clear();
        node.points.reserve(held_.size());
        for (const Binding* b : held_) node.points.push_back(b->point);
        node.numbers = heldNumbers_;
        stored_ += 1 + node.points.size();

        std::size_t children = 0;
        c = fieldsOf(line(cut));
        for (const char* p = file_text::skipBlanks(c.p, c.end); p != c.end;
             p = file_text::skipBlanks(file_text::skipWord(p, c.end), c.end))
            ++children;
        if (children > 0) {
            // Insertion appends only to leaves and splits by the points a node
            // holds; an internal node with points of its own would be split
            // a second time.
            if (!node.points.empty()) malformed(pointsLine, "a node with children holds points");
            if (children != node.degree)
                malformed(in_.number(), "the node has " + std::to_string(children) + " children but degree " +
                                            std::to_string(node.degree));
            // The children side by side, made empty here and read in order.
            GNAT::Node* made = index_.newNodes(children, 0, [](std::size_t) { return PointPtr(); });
            node.children = index_.newChildList(children);
            for (std::size_t i = 0; i < children; ++i) node.children[i] = made + i;
        }
        return children;
    }

    // The searches read entry s of a child's range lists for every sibling s.
    void checkRanges(const std::vector<double>& r, std::size_t siblings, const char* name) {
        if (r.size() < siblings)
            malformed(in_.number(), std::string(name) + " has " + std::to_string(r.size()) +
                                        " entries for " + std::to_string(siblings) + " siblings");
    }

    // The tree in pre-order, with an explicit stack: a chain of single-child
    // nodes can be as long as the data.
    void readTree() {
        line("the file ends before the Tree section");
        std::string_view first;
        if (!in_.next(first) || first.find('N') == std::string_view::npos) return;

        struct Open {
            GNAT::Node* node;
            std::size_t children;
            std::size_t left;
        };
        index_.tree = index_.newNode(0, PointPtr(), 0);
        std::vector<Open> stack;
        if (const std::size_t n = readRecord(*index_.tree, 0)) stack.push_back({index_.tree, n, n});
        while (!stack.empty()) {
            Open& top = stack.back();
            if (top.left == 0) {
                stack.pop_back();
                continue;
            }
            --top.left;
            GNAT::Node* parent = top.node;
            const std::size_t siblings = top.children;
            line("node record cut short");  // the empty line
            line("node record cut short");  // "N: "
            GNAT::Node* node = parent->children[top.children - top.left - 1];
            if (const std::size_t n = readRecord(*node, siblings)) stack.push_back({node, n, n});
            readOneMore();
        }
    }

    // A million points take a second or more to read: Ctrl-C is looked for
    // every so many points and nodes, through the index's own check.
    void readOneMore() {
        if (++read_ % GNAT::kPointsPerInterruptCheck == 0) index_.checkInterrupt();
    }

    // Checks the removed marks and the counters against the tree, then marks
    // the removed points through the index's own removal, which needs the
    // metric. Everything that can be checked without it is checked first.
    void remark() {
        for (const auto& [i, at] : removedList_) {
            Binding& b = bound(i);
            ++b.marked;
            if (b.stored == 0) malformed(at, "removed point " + std::to_string(i) + " is not in the tree");
            if (b.marked > b.stored)
                malformed(at, "point " + std::to_string(i) + " is marked removed more often than it is stored");
        }
        if (!index_.tree && size_ > 0)
            malformed(kSizeLine, "size is " + std::to_string(size_) + " but the file holds no tree");
        const std::uint64_t live = stored_ - removedList_.size();
        if (size_ != live)
            malformed(kSizeLine, "size is " + std::to_string(size_) + " but the tree holds " + std::to_string(live) +
                                     " live entries");

        if (markedSlots_) {
            markSlots();
            return;
        }
        std::vector<PointPtr> points;
        points.reserve(removedList_.size());
        for (const auto& entry : removedList_) points.push_back(bound(entry.first).point);
        const std::size_t marked = index_.remarkRemoved(points);
        // Wrong bounds in an edited file can hide an entry from the search.
        if (marked < points.size())
            malformed(removedList_[marked].second,
                      "removed point " + std::to_string(removedList_[marked].first) + " cannot be found in the tree");
        index_.size_ = size_;
    }

    // The slots must be distinct entries of the tree of the kind the removal
    // mode marks (markedEntries), holding exactly the points the Removed
    // section lists.
    void markSlots() {
        const std::vector<const PointPtr*> chosen =
            markedEntries(index_, markedSlots_->size(), [&](std::size_t m) { return (*markedSlots_)[m]; });
        std::vector<std::uint32_t> named;
        named.reserve(chosen.size());
        for (const PointPtr* slot : chosen) named.push_back(index_.pointNumbers.numberOf(*slot));
        std::vector<std::uint32_t> listed;
        for (const auto& entry : removedList_) listed.push_back(entry.first);
        std::sort(named.begin(), named.end());
        std::sort(listed.begin(), listed.end());
        if (named != listed) badState("the removed slots do not hold the removed points");
        index_.markRemovedSlots(chosen);
    }

    [[noreturn]] static void badState(const std::string& what) {
        throw std::invalid_argument("Malformed index state: " + what);
    }

    LineSource& in_;
    GNAT& index_;
    const std::vector<std::uint64_t>* markedSlots_ = nullptr;
    // Point index -> point, in two parts: indices below dense_.size() and the rest.
    std::vector<Binding> dense_;
    std::unordered_map<std::uint32_t, Binding> sparse_;
    std::vector<const Binding*> held_;
    std::vector<std::uint32_t> heldNumbers_;
    // One node's range lists as read, before they move into the pool.
    std::vector<double> rangeMin_;
    std::vector<double> rangeMax_;
    std::vector<std::pair<std::uint32_t, std::size_t>> removedList_;
    std::uint64_t size_ = 0;
    std::uint64_t stored_ = 0;
    std::size_t read_ = 0;
};

// Builds a fresh index with `build`; when that fails, what it made so far
// is dropped on a thread of its own if it is large, so that the error
// (Ctrl-C) is not held back by the freeing of a million points. The metric,
// which may hold a Python function, stays on this thread.
template <typename Build>
void buildDroppingLargeFailures(GNAT& fresh, Build build) {
    try {
        build();
    } catch (...) {
        const std::size_t made = fresh.pointNumbers.size();
        if (made >= kItemsWorthAThread) {
            try {
                auto state = std::make_unique<GNAT>();
                state->swapState(fresh);
                releaseInBackground(std::move(state), made);
            } catch (const std::bad_alloc&) {
                // Freed with `fresh` then.
            }
        }
        throw;
    }
}

}  // namespace file_detail

// Replaces the content of `index` (parameters, counters, point table, tree
// and removed marks) with the content of `filename`. The metric must be set
// when the file lists removed points. With the leaf filter on, the kept
// distances are measured afresh (the file does not carry them). On any
// failure the index is left exactly as it was.
inline void loadIndex(NearestNeighborsGNAT<PointPtr>& index, const std::string& filename) {
    using namespace file_detail;
    LineSource in(filename);
    GNAT fresh;
    // Ctrl-C stops the reading and the layout of a large index as it stops a build.
    fresh.checkInterrupt = index.checkInterrupt;
    fresh.setDistanceFunction(index.distanceFunction);
    fresh.pivotSelector.generator = index.pivotSelector.generator;
    // The parameters the file does not carry are the index's own: the leaf
    // filter, and the removal mode unless the file names it (the re-marking
    // follows the mode). The header sets the others.
    fresh.parameters() = index.parameters();
    buildDroppingLargeFailures(fresh, [&] {
        IndexReader(in, fresh).read();
        fresh.measureLeafDistances();
        layOutInLeafOrder(fresh, nullptr);
        fresh.prepareAllLeafWords();
    });
    index.swapState(fresh);
}

}  // namespace nnds
