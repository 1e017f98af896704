#pragma once

// Writes an index to its text file. The file is written under a temporary
// name beside the target and renamed over it only once it is complete, so a
// save that fails for any reason (a full disk, an unknown point) leaves an
// existing file as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/nearest_neighbors_gnat.hpp"
#include "persistence/file_open_error.hpp"
#include "persistence/header_fields.hpp"
#include "persistence/number_text.hpp"

namespace nnds {
namespace file_detail {

using GNAT = NearestNeighborsGNAT<PointPtr>;

constexpr const char* kCannotOpenForWriting = "Could not open file for writing.";

[[noreturn]] inline void throwSystemError(const char* what, int err) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

// The creation mode an ordinary open() would give a new file. The umask is
// read from /proc rather than set and reset, which would race with other
// threads creating files meanwhile.
inline mode_t newFileMode() {
    mode_t mask = 022;
    bool found = false;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                found = true;
                break;
            }
        }
        std::fclose(status);
    }
    if (!found) {
        mask = ::umask(022);
        ::umask(mask);
    }
    return 0666 & ~mask;
}

// The temporary file: created exclusively next to the target (so that the
// final rename stays within one file system) and removed again unless it was
// committed.
class TempFile {
public:
    // `mode` is what the file gets: the replaced file's permission bits, or a
    // new file's.
    TempFile(const std::string& target, mode_t mode) : target_(target) {
        std::string pattern = target + ".XXXXXX";
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0 && errno == ENAMETOOLONG) {
            // The target's own name leaves no room for the suffix.
            const std::size_t slash = target.rfind('/');
            pattern = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".nearix-XXXXXX";
            fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        }
        if (fd_ < 0) throw FileOpenError(kCannotOpenForWriting, errno);
        path_ = std::move(pattern);
        if (::fchmod(fd_, mode) != 0) {
            const int err = errno;
            discard();
            throwSystemError("Could not write file", err);
        }
    }

    ~TempFile() { discard(); }

    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }

    // Flushes the file to disk, closes it and moves it over the target. The
    // data must be on disk before the rename: otherwise a crash soon after
    // could leave an empty file where the previous one was.
    void commit() {
        if (::fsync(fd_) != 0) fail("Could not write file");
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("Could not write file");
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("Could not replace file");
        path_.clear();
    }

private:
    [[noreturn]] void fail(const char* what) {
        const int err = errno;
        discard();
        throwSystemError(what, err);
    }

    void discard() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    std::string target_;
    std::string path_;
    int fd_ = -1;
};

// Output buffered in large blocks and handed to write(2) directly, checking
// every write.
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

// The file a save writes: symbolic links are followed, dangling ones too, so
// that saving through a link updates (or creates) the file it names instead
// of replacing the link. A relative link resolves against its own directory.
inline std::string followLinks(std::string path) {
    // As many links as the kernel follows in one path lookup.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) throw FileOpenError(kCannotOpenForWriting, errno);
        if (static_cast<std::size_t>(n) >= link.size()) throw FileOpenError(kCannotOpenForWriting, ENAMETOOLONG);
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (link.empty() || link[0] == '/' || slash == std::string::npos) path = link;
        else path = path.substr(0, slash + 1) + link;
    }
    throw FileOpenError(kCannotOpenForWriting, ELOOP);
}

// The file a save replaces and the mode the new file gets: an existing file
// keeps its permission bits (a private file stays private). A file that could
// not be opened for writing is refused as it would be by open().
struct SaveTarget {
    std::string path;
    mode_t mode;
};

inline SaveTarget resolveTarget(const std::string& filename) {
    SaveTarget target{followLinks(filename), 0};
    struct stat st;
    if (::stat(target.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw FileOpenError(kCannotOpenForWriting, EISDIR);
        if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
            throw FileOpenError(kCannotOpenForWriting, errno);
        target.mode = st.st_mode & 07777;
    } else {
        target.mode = newFileMode();
    }
    return target;
}

inline unsigned int indexOf(const GNAT& index, const PointPtr& p) {
    return index.pointNumbers.numberOf(p);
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
    out.putUnsigned(indexOf(index, node.pivot));
    out.put("\n: ");
    for (const PointPtr& p : node.points) {
        out.putUnsigned(indexOf(index, p));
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
    const std::uint64_t values[file_text::kHeaderFields] = {
        index.degree,      index.minDegree,        index.maxDegree, index.maxNumPtsPerLeaf, index.size_,
        index.rebuildSize, index.removedCacheSize, index.offset,    index.nextDataIndex};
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
    for (const PointPtr* slot : index.removed) marked.push_back(indexOf(index, *slot));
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
