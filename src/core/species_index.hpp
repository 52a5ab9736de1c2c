// The position of each atomic number in a calculator's species list, built
// once per call: a sorted table searched by bisection, no map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvel {

class SpeciesIndex {
public:
    SpeciesIndex() = default;
    // With repeated numbers the first position counts.
    explicit SpeciesIndex(const std::vector<int32_t>& species) {
        entries_.reserve(species.size());
        for (size_t k = 0; k < species.size(); ++k) entries_.emplace_back(species[k], static_cast<int32_t>(k));
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
    }

    // Position of `number`, or `absent` when the list does not hold it.
    int32_t find(int32_t number, int32_t absent = -1) const {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
                                         [](const Entry& e, int32_t z) { return e.first < z; });
        return it != entries_.end() && it->first == number ? it->second : absent;
    }

    // Positions of n atomic numbers; std::out_of_range for a number outside
    // the list (never the case once the species are validated).
    void of_atoms(const int32_t* numbers, int64_t n, std::vector<int32_t>& out) const {
        out.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const int32_t k = find(numbers[i]);
            if (k < 0) throw std::out_of_range("atomic number outside the species list");
            out[static_cast<size_t>(i)] = k;
        }
    }

    size_t size() const { return entries_.size(); }

private:
    using Entry = std::pair<int32_t, int32_t>;
    std::vector<Entry> entries_;
};

}  // namespace quorvel
