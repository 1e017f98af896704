#pragma once

#include <stdexcept>

namespace nnds {

// A file that could not be opened, with the reason the system gave (an errno
// value) for callers that want to tell it.
class FileOpenError : public std::runtime_error {
public:
    FileOpenError(const char* what, int err) : std::runtime_error(what), err_(err) {}
    int error() const { return err_; }

private:
    int err_;
};

}  // namespace nnds
