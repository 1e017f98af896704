#pragma once

// The system side of saving and loading: which files the index reads and
// replaces, and the descriptors it holds meanwhile. Only regular files (or
// links to them) are read or replaced: reading a device or a FIFO could block
// or never end, and replacing one would put a regular file in its place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "persistence/file_open_error.hpp"

namespace nnds {
namespace file_detail {

constexpr const char* kCannotOpenForReading = "Could not open file for reading.";
constexpr const char* kCannotOpenForWriting = "Could not open file for writing.";

[[noreturn]] inline void throwSystemError(const char* what, int err) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

// An open descriptor, closed when the owner goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Closes now, telling whether the system reported an error (errno set);
    // the descriptor is gone either way.
    bool close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What a file of this mode is, for the refusal of anything but a regular file.
inline const char* fileKind(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Refuses a file of this mode unless it is a regular file. A directory is
// refused with the system's own reason.
inline void requireRegularFile(mode_t mode, const char* what) {
    if (S_ISREG(mode)) return;
    if (S_ISDIR(mode)) throw FileOpenError(what, EISDIR);
    throw FileOpenError(what, EINVAL, std::string("it is ") + fileKind(mode) + ", not a regular file");
}

// A regular file opened for reading, and its size.
struct ReadableFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// Opens `filename` for reading if it is a regular file (or a link to one).
// Anything else is refused before it is opened where possible, since opening
// some devices acts on them; the open itself cannot block (a FIFO without a
// writer would wait for one), and the check is made again on what was opened
// in case the name changed meanwhile.
inline ReadableFile openForReading(const std::string& filename) {
    struct stat st;
    if (::stat(filename.c_str(), &st) == 0) requireRegularFile(st.st_mode, kCannotOpenForReading);
    ReadableFile file;
    file.fd = FileDescriptor(::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.fd.isOpen()) throw FileOpenError(kCannotOpenForReading, errno);
    if (::fstat(file.fd.get(), &st) != 0) throw FileOpenError(kCannotOpenForReading, errno);
    requireRegularFile(st.st_mode, kCannotOpenForReading);
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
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

// Flushes the directory entry of `path` (the directory holding it) to disk.
// A directory this process may not read cannot be opened to be flushed, and
// some file systems cannot flush one at all (EINVAL): the save then stands
// as the system keeps it. Any other failure is reported (runtime_error).
inline void syncDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno == EACCES) return;
        throwSystemError("Could not write file", errno);
    }
    if (::fsync(fd.get()) != 0 && errno != EINVAL) throwSystemError("Could not write file", errno);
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
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0 && errno == ENAMETOOLONG) {
            // The target's own name leaves no room for the suffix.
            const std::size_t slash = target.rfind('/');
            pattern = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".nearix-XXXXXX";
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        }
        if (fd < 0) throw FileOpenError(kCannotOpenForWriting, errno);
        fd_ = FileDescriptor(fd);
        path_ = std::move(pattern);
        if (::fchmod(fd_.get(), mode) != 0) fail("Could not write file");
    }

    ~TempFile() { discard(); }

    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }

    // Flushes the file to disk, closes it and moves it over the target. The
    // data must be on disk before the rename: otherwise a crash soon after
    // could leave an empty file where the previous one was. The rename itself
    // is on disk only once the directory is: until then a power loss could
    // bring back the previous file after the save was reported done.
    void commit() {
        if (::fsync(fd_.get()) != 0) fail("Could not write file");
        if (!fd_.close()) fail("Could not write file");
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail("Could not replace file");
        path_.clear();
        syncDirectoryOf(target_);
    }

private:
    [[noreturn]] void fail(const char* what) {
        const int err = errno;
        discard();
        throwSystemError(what, err);
    }

    void discard() noexcept {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    std::string target_;
    std::string path_;
    FileDescriptor fd_;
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
// not be opened for writing is refused as it would be by open(), and so is
// an existing file that is not a regular file.
struct SaveTarget {
    std::string path;
    mode_t mode;
};

inline SaveTarget resolveTarget(const std::string& filename) {
    SaveTarget target{followLinks(filename), 0};
    struct stat st;
    if (::stat(target.path.c_str(), &st) == 0) {
        requireRegularFile(st.st_mode, kCannotOpenForWriting);
        if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
            throw FileOpenError(kCannotOpenForWriting, errno);
        target.mode = st.st_mode & 07777;
    } else {
        target.mode = newFileMode();
    }
    return target;
}

}  // namespace file_detail
}  // namespace nnds
