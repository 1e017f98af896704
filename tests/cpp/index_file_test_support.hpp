#pragma once

// Helpers shared by the index file tests: a scratch directory, whole-file
// reads and writes, and checks of what a loaded index must satisfy.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gnat_test_support.hpp"
#include "persistence/index_file.hpp"

// A directory of its own for each test, removed with its files afterwards.
// It goes under `preferred` when that can be used: saves flush to disk, which
// costs nothing on a memory file system.
class ScratchDir {
public:
    explicit ScratchDir(const char* preferred = nullptr) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nearix-file-test-XXXXXX";
        std::string fast = preferred ? std::string(preferred) + "/nearix-file-test-XXXXXX" : "";
        if (preferred && ::mkdtemp(fast.data())) {
            path_ = fast;
            return;
        }
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        for (const std::string& name : entries()) ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// Child tokens are memory addresses and differ from one save to the next.
inline std::string maskChildTokens(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        std::string masked;
        std::size_t i = 0;
        while (i < line.size()) {
            if (line.compare(i, 2, "0x") == 0 && (i == 0 || line[i - 1] == ' ')) {
                masked += "0x?";
                i += 2;
                while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
            } else {
                masked += line[i++];
            }
        }
        out += masked + "\n";
    }
    return out;
}

// Everything a failed load must leave as it was.
struct IndexState {
    // Every parameter and counter, by name.
    std::vector<std::pair<std::string, std::uint64_t>> fields;
    const Node* tree;
    std::string dump;
    nnds::PointTable<PointPtr> pointNumbers;
    std::unordered_set<const PointPtr*> removed;
    std::mt19937 generator;

    explicit IndexState(const Index& index)
        : tree(index.tree),
          dump(dumpTree(index)),
          pointNumbers(index.pointNumbers),
          removed(index.removed),
          generator(index.pivotSelector.generator) {
        const auto take = [&](const char* name, const auto& value) {
            fields.emplace_back(name, static_cast<std::uint64_t>(value));
        };
        index.parameters().forEachField(take);
        index.counters().forEachField(take);
    }

    // Names the first member that differs, empty when none does.
    std::string differenceFrom(const IndexState& o) const {
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k] != o.fields[k]) return fields[k].first;
        if (tree != o.tree || dump != o.dump) return "tree";
        if (pointNumbers != o.pointNumbers) return "pointNumbers";
        if (removed != o.removed) return "removed";
        if (!(generator == o.generator)) return "generator";
        return "";
    }
};

// What every index must satisfy for the tree code to work on it safely,
// whatever its bounds: a file can carry any bounds, so they are not checked
// here. Returns an empty string when all holds.
inline std::string safetyProblems(const Index& index) {
    std::ostringstream err;
    std::set<const PointPtr*> leafSlots;
    std::size_t stored = 0;
    index.forEachNode([&](const Node& node) {
        stored += 1 + node.points.size();
        if (!node.pivot) err << "node without pivot; ";
        else if (!index.pointNumbers.contains(node.pivot)) err << "pivot not in the point table; ";
        for (const PointPtr& p : node.points) {
            if (!p || !index.pointNumbers.contains(p)) err << "leaf point not in the point table; ";
            leafSlots.insert(&p);
        }
        if (node.numbers.size() != node.points.size()) err << "numbers out of step with the points; ";
        if (node.pivot && !index.slotNumbersStale() && index.pointNumbers.pointOf(node.pivotNumber) != node.pivot)
            err << "pivot's number names another point; ";
        for (std::size_t j = 0; j < node.points.size() && j < node.numbers.size(); ++j)
            if (!index.slotNumbersStale() && index.pointNumbers.pointOf(node.numbers[j]) != node.points[j])
                err << "leaf point's number names another point; ";
        if (!node.children.empty()) {
            if (!node.points.empty()) err << "internal node with points; ";
            if (node.children.size() != node.degree) err << "degree != children; ";
        }
        for (const Node* child : node.children) {
            if (child->childRangeMin.size() < node.children.size() ||
                child->childRangeMax.size() < node.children.size())
                err << "short range list; ";
        }
    });
    for (const PointPtr* slot : index.removed)
        if (!leafSlots.count(slot)) err << "mark outside the leaf slots; ";
    if (stored - index.removed.size() != index.size()) err << "size disagrees with the live entries; ";
    if ((index.tree == nullptr) != (index.size() == 0)) err << "tree presence disagrees with size; ";
    return err.str();
}

// The saved text of an index, through a file in `dir`.
inline std::string savedText(const Index& index, const ScratchDir& dir) {
    const std::string path = dir.file("saved-text.idx");
    nnds::saveIndex(index, path);
    const std::string text = readFile(path);
    ::unlink(path.c_str());
    return text;
}
