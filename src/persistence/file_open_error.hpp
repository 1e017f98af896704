#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace nnds {

// A file that could not be opened, with the reason the system gave (an errno
// value) for callers that want to tell it. A file the system would open but
// the index refuses (one that is not a regular file) carries its own reason.
class FileOpenError : public std::runtime_error {
public:
    FileOpenError(const char* what, int err) : std::runtime_error(what), err_(err) {}
    FileOpenError(const char* what, int err, std::string reason)
        : std::runtime_error(what), err_(err), reason_(std::move(reason)) {}
    int error() const { return err_; }
    // Why, in words: the refusal's own reason, or the system's for err.
    std::string reason() const { return reason_.empty() ? std::string(std::strerror(err_)) : reason_; }

private:
    int err_;
    std::string reason_;
};

}  // namespace nnds
