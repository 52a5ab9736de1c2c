// The batch of structures every computation receives, its shape check, its
// value validators and the species check.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/math/cell.hpp"

namespace quorvel {

// Non-owning view of one call's five arrays.
struct StructureBatch {
    const int32_t* numbers = nullptr;   // n_atoms
    const double* positions = nullptr;  // n_atoms x 3
    const double* cells = nullptr;      // n_structures x 3 x 3, rows are lattice vectors
    const int32_t* pbc = nullptr;       // n_structures x 3
    const int64_t* offsets = nullptr;   // n_structures + 1
    int64_t n_structures = 0;
    int64_t n_atoms = 0;

    int64_t structure_size(int64_t s) const { return offsets[s + 1] - offsets[s]; }
};

// Data pointer and shape of one converted array, as the binding layer hands it over.
template <class T>
struct ArrayArg {
    const T* data = nullptr;
    int ndim = 0;
    std::array<int64_t, 3> shape{};  // first three extents (unused ones are 0)
};

// Shape checks only ("invalid StructureBatch array shapes",
// "StructureBatch arrays have inconsistent lengths").
StructureBatch make_structure_batch(const ArrayArg<int32_t>& numbers, const ArrayArg<double>& positions,
                                    const ArrayArg<double>& cells, const ArrayArg<int32_t>& pbc,
                                    const ArrayArg<int64_t>& offsets);

// A private copy of a batch's arrays, so that nothing another thread writes to
// the source arrays can change what a computation reads.
class OwnedBatch {
public:
    OwnedBatch() = default;
    explicit OwnedBatch(const StructureBatch& source);
    OwnedBatch(const OwnedBatch&) = delete;
    OwnedBatch& operator=(const OwnedBatch&) = delete;
    const StructureBatch& view() const { return view_; }

private:
    std::vector<int32_t> numbers_;
    std::vector<double> positions_;
    std::vector<double> cells_;
    std::vector<int32_t> pbc_;
    std::vector<int64_t> offsets_;
    StructureBatch view_;
};

// View of structure s alone: atom indices become local. The view's offsets
// {0, n_s} are written to `local_offsets`, which must outlive the view.
StructureBatch structure_view(const StructureBatch& batch, int64_t s, int64_t (&local_offsets)[2]);


void validate_structure_batch(const StructureBatch& batch);
void validate_periodic_batch(const StructureBatch& batch);
void validate_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species);
// Run instead of a validator by computations that validate nothing else.
void check_batch_invariant(const StructureBatch& batch);

}  // namespace quorvel
