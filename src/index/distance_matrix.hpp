#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace nnds {

// Distances from the points of a leaf (rows) to the chosen centres (columns).
// Storage is left uninitialised: only the columns that selection fills are
// ever read, and a large matrix should not be touched page by page for nothing.
class DistanceMatrix {
public:
    DistanceMatrix() = default;
    DistanceMatrix(std::size_t rows, std::size_t cols) { resize(rows, cols); }

    void resize(std::size_t rows, std::size_t cols) {
        if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / cols)
            throw std::bad_alloc();
        data_.reset(new double[rows * cols]);
        rows_ = rows;
        cols_ = cols;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    double& operator()(std::size_t row, std::size_t col) { return data_[row * cols_ + col]; }
    double operator()(std::size_t row, std::size_t col) const { return data_[row * cols_ + col]; }

private:
    std::unique_ptr<double[]> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

}  // namespace nnds
