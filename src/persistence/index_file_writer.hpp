#pragma once

// Writes an index to its text file. The file is written under a temporary
// name beside the target and renamed over it only once it is complete, so a
// save that fails for any reason (a full disk, an unknown point) leaves an
// existing file as it was.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/nearest_neighbors_gnat.hpp"
#include "persistence/header_fields.hpp"
#include "persistence/number_text.hpp"
#include "persistence/posix_file.hpp"

namespace nnds {
namespace file_detail {

using GNAT = NearestNeighborsGNAT<PointPtr>;

// Output buffered in large blocks and handed to write(2) directly, checking
// every write. The descriptor stays its owner's (the temporary file's).
class FileOut {
public:
    explicit FileOut(int fd) : fd_(fd), buffer_(new char[kBlock]) {}

    void put(char c) {
        ensure(1);
        *cursor_++ = c;
    }
    void put(std::string_view text) {
        while (!text.empty()) {
            ensure(1);
            const std::size_t n = std::min(room(), text.size());
            std::memcpy(cursor_, text.data(), n);
            cursor_ += n;
            text.remove_prefix(n);
        }
    }
    // Values are formatted straight into the buffer.
    void putUnsigned(std::uint64_t v) {
        ensure(file_text::kMaxValueChars);
        cursor_ = file_text::formatUnsigned(cursor_, v);
    }
    void putDouble(double v) {
        ensure(file_text::kMaxValueChars);
        cursor_ = file_text::formatDouble(cursor_, v);
    }
    void putAddress(const void* p) {
        ensure(file_text::kMaxValueChars);
        cursor_ = file_text::formatAddress(cursor_, p);
    }

    void flush() {
        const char* p = buffer_.get();
        while (p != cursor_) {
            const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(cursor_ - p));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwSystemError("Could not write file", errno);
            }
            p += n;
        }
        cursor_ = buffer_.get();
    }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 20;

    std::size_t room() const { return static_cast<std::size_t>(buffer_.get() + kBlock - cursor_); }
    void ensure(std::size_t n) {
        if (room() < n) flush();
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    char* cursor_ = buffer_.get();
};

// Output collected in memory, with FileOut's interface.
class StringOut {
public:
    void put(char c) { text_.push_back(c); }
    void put(std::string_view text) { text_.append(text); }
    void putUnsigned(std::uint64_t v) { append(file_text::formatUnsigned(room(), v)); }
    void putDouble(double v) { append(file_text::formatDouble(room(), v)); }
    void putAddress(const void* p) { append(file_text::formatAddress(room(), p)); }
    void flush() {}

    std::string take() { return std::move(text_); }

private:
    char* room() {
        mark_ = text_.size();
        text_.resize(mark_ + file_text::kMaxValueChars);
        return text_.data() + mark_;
    }
    void append(const char* end) { text_.resize(static_cast<std::size_t>(end - text_.data())); }

    std::string text_;
    std::size_t mark_ = 0;
};

inline unsigned int indexOf(const GNAT& index, const PointPtr& p) {
    return index.pointNumbers.numberOf(p);
}

// The number a slot carries, which the table must pair with the slot's
// handle: a file naming a number for a point it does not list could not be
// read back.
inline unsigned int slotNumber(const GNAT& index, const PointPtr& handle, std::uint32_t carried) {
    if (index.slotNumbersStale()) return indexOf(index, handle);
    if (!index.pointNumbers.holdsNumber(carried) || index.pointNumbers.pointOf(carried) != handle)
        throw std::out_of_range(PointTable<PointPtr>::kMissing);
    return carried;
}

template <typename Out>
void writeNode(Out& out, const GNAT& index, const GNAT::Node& node) {
    out.put("N: \n: ");
    out.putUnsigned(node.degree);
    out.put("\n: ");
    out.putDouble(node.radiusMin);
    out.put("\n: ");
    out.putDouble(node.radiusMax);
    out.put("\n: ");
    for (double r : node.childRangeMin) {
        out.putDouble(r);
        out.put(' ');
    }
    out.put("\n: ");
    for (double r : node.childRangeMax) {
        out.putDouble(r);
        out.put(' ');
    }
    out.put("\n: ");
    out.putUnsigned(slotNumber(index, node.pivot, node.pivotNumber));
    out.put("\n: ");
    for (std::size_t j = 0; j < node.points.size(); ++j) {
        out.putUnsigned(slotNumber(index, node.points[j], node.numbers[j]));
        out.put(' ');
    }
    out.put("\n: ");
    for (const GNAT::Node* child : node.children) {
        out.putAddress(child);
        out.put(' ');
    }
    out.put('\n');
}

// The point table in index order rather than the hash table's, so that the
// same index always gives the same file. The numbers are usually exactly
// 0 to n - 1, which need no sort.
inline std::vector<std::pair<unsigned int, const PointPtr*>> entriesInIndexOrder(const GNAT& index) {
    const std::size_t n = index.pointNumbers.size();
    std::vector<std::pair<unsigned int, const PointPtr*>> entries(n, {0u, nullptr});
    bool dense = true;
    for (const auto& [point, i] : index.pointNumbers) {
        if (i >= n || entries[i].second) {
            dense = false;
            break;
        }
        entries[i] = {i, &point};
    }
    if (dense) return entries;
    entries.clear();
    for (const auto& [point, i] : index.pointNumbers) entries.emplace_back(i, &point);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

template <typename Out>
void writeIndex(Out& out, const GNAT& index) {
    std::uint64_t values[file_text::kHeaderFields] = {};
    file_text::forEachHeaderValue(index, [&](int k, const auto& member) { values[k] = member; });
    out.put("GNAT parameters:\n");
    for (int k = 0; k < file_text::kHeaderFields; ++k) {
        out.put(file_text::kHeaderLabels[k]);
        out.put(": ");
        out.putUnsigned(values[k]);
        out.put('\n');
    }
    if (index.incrementalRemoval) {
        out.put(file_text::kIncrementalRemovalLabel.data());
        out.put(" 1\n");
    }
    out.put("\nDataset:\n");

    for (const auto& [i, point] : entriesInIndexOrder(index)) {
        out.putUnsigned(i);
        out.put('\n');
        if (!*point) {
            out.put("null\n");
            continue;
        }
        for (double x : **point) {
            out.putDouble(x);
            out.put(' ');
        }
        out.put('\n');
    }

    out.put("\nRemoved:\n");
    std::vector<unsigned int> marked;
    marked.reserve(index.removed.size());
    if (!index.removed.empty()) {
        index.forEachNode([&](const GNAT::Node& node) {
            if (node.pivotMarked()) marked.push_back(slotNumber(index, node.pivot, node.pivotNumber));
            if (!node.holdsMarkedPoints()) return;
            for (std::size_t j = 0; j < node.points.size(); ++j)
                if (index.isMarkedPoint(node, j)) marked.push_back(slotNumber(index, node.points[j], node.numbers[j]));
        });
    }
    std::sort(marked.begin(), marked.end());
    for (unsigned int i : marked) {
        out.putUnsigned(i);
        out.put('\n');
    }

    out.put("\nTree:\n");
    bool root = true;
    index.forEachNode([&](const GNAT::Node& node) {
        // Each child record follows an empty line; pre-order is the nesting
        // the reader expects.
        if (!root) out.put('\n');
        root = false;
        writeNode(out, index, node);
    });
}

}  // namespace file_detail

// Writes `index` to `filename` in the index text format. Throws
// std::runtime_error when the file cannot be written and std::out_of_range
// when the tree holds a point missing from the point table; either way an
// existing file is left untouched.
inline void saveIndex(const NearestNeighborsGNAT<PointPtr>& index, const std::string& filename) {
    using namespace file_detail;
    const SaveTarget target = resolveTarget(filename);
    TempFile file(target.path, target.mode);
    FileOut out(file.fd());
    writeIndex(out, index);
    out.flush();
    file.commit();
}

}  // namespace nnds
