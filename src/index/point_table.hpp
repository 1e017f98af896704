#pragma once

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace nnds {

// The numbers of the stored points, looked up both ways: a point's number for
// answers and files, a number's point for handles. The two directions always
// form a one-to-one pairing: binding a point or a number again first drops
// its earlier pairing.
template <typename T>
class PointTable {
public:
    using Forward = std::unordered_map<T, unsigned int>;
    using const_iterator = typename Forward::const_iterator;

    // The message of a missing number, which callers of the index see.
    static constexpr const char* kMissing = "unordered_map::at: key not found";

    void assign(const T& p, unsigned int number) {
        erase(p);
        const auto old = pointOfNumber_.find(number);
        if (old != pointOfNumber_.end()) {
            numberOfPoint_.erase(old->second);
            pointOfNumber_.erase(old);
        }
        numberOfPoint_.emplace(p, number);
        pointOfNumber_.emplace(number, p);
    }

    bool erase(const T& p) {
        const auto it = numberOfPoint_.find(p);
        if (it == numberOfPoint_.end()) return false;
        pointOfNumber_.erase(it->second);
        numberOfPoint_.erase(it);
        return true;
    }

    // The number of a point, or nullptr when the table does not hold it.
    const unsigned int* find(const T& p) const {
        const auto it = numberOfPoint_.find(p);
        return it == numberOfPoint_.end() ? nullptr : &it->second;
    }

    unsigned int numberOf(const T& p) const {
        const unsigned int* n = find(p);
        if (n == nullptr) throw std::out_of_range(kMissing);
        return *n;
    }

    bool contains(const T& p) const { return find(p) != nullptr; }

    // The point with this number, or an empty T when there is none.
    T pointOf(unsigned int number) const {
        const auto it = pointOfNumber_.find(number);
        return it == pointOfNumber_.end() ? T() : it->second;
    }

    bool holdsNumber(unsigned int number) const { return pointOfNumber_.count(number) != 0; }

    std::size_t size() const { return numberOfPoint_.size(); }
    bool empty() const { return numberOfPoint_.empty(); }

    void reserve(std::size_t n) {
        numberOfPoint_.reserve(n);
        pointOfNumber_.reserve(n);
    }

    void clear() {
        numberOfPoint_.clear();
        pointOfNumber_.clear();
    }

    void swap(PointTable& other) noexcept {
        numberOfPoint_.swap(other.numberOfPoint_);
        pointOfNumber_.swap(other.pointOfNumber_);
    }

    // (point, number) pairs in no particular order.
    const_iterator begin() const { return numberOfPoint_.begin(); }
    const_iterator end() const { return numberOfPoint_.end(); }

    bool operator==(const PointTable& o) const { return numberOfPoint_ == o.numberOfPoint_; }
    bool operator!=(const PointTable& o) const { return !(*this == o); }

private:
    Forward numberOfPoint_;
    std::unordered_map<unsigned int, T> pointOfNumber_;
};

}  // namespace nnds
