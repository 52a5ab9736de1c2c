/*
 * Turns the five arrays of a call into a StructureBatch in two stages, shapes first and values
 * later. make_structure_batch compares extents and keeps the caller's pointers; the validators
 * then read what those pointers hold, and each failed check ends in a throw through fail. Two of
 * them share the header and per-structure checks but run them in different orders, which decides
 * the message a batch with several faults gets. OwnedBatch and structure_view derive further
 * views, one over copied arrays and one into the source arrays.
 */
#include "core/structure_batch.hpp"
#include "core/errors.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace quorvel {

namespace {

[[noreturn]] void fail(const char* message) { throw_invalid_argument(message); }

// True for a count of 0, so a batch of atomless structures passes.
bool all_finite(const double* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) return false;
    }
    return true;
}

// The first checks of both validators; false when the batch is empty and passes.
bool check_batch_header(const StructureBatch& b) {
    // Offsets must be non-null even for an empty batch, whose other four arrays may be null.
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr) fail("invalid structure batch");
    if (b.n_structures == 0) {
        if (b.n_atoms == 0) return false;
        fail("offsets do not describe the flattened arrays");
    }
    if (b.numbers == nullptr || b.positions == nullptr || b.cells == nullptr || b.pbc == nullptr) {
        fail("structure batch contains null arrays");
    }
    return true;
}

// Offsets, periodic flags and cell of each structure, all three of s before s + 1.
void check_each_structure(const StructureBatch& b) {
    for (int64_t s = 0; s < b.n_structures; ++s) {
        // Together with the callers' test that offsets run from 0 to n_atoms, this keeps every
        // structure's slice inside the atom arrays.
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
        const int32_t* flags = b.pbc + 3 * s;
        if (flags[0] != 1 || flags[1] != 1 || flags[2] != 1) fail("only fully periodic structures are supported");
        if (is_singular_determinant(cell_determinant(b.cells + 9 * s))) fail("cell matrix is singular");
    }
}

}  // namespace

StructureBatch make_structure_batch(const ArrayArg<int32_t>& numbers, const ArrayArg<double>& positions,
                                    const ArrayArg<double>& cells, const ArrayArg<int32_t>& pbc,
                                    const ArrayArg<int64_t>& offsets) {
    const char* shapes = "invalid StructureBatch array shapes";
    if (numbers.ndim != 1) fail(shapes);
    if (positions.ndim != 2 || positions.shape[1] != 3) fail(shapes);
    if (cells.ndim != 3 || cells.shape[1] != 3 || cells.shape[2] != 3) fail(shapes);
    if (pbc.ndim != 2 || pbc.shape[1] != 3) fail(shapes);
    // At least one offset is needed, so n_structures below cannot become negative.
    if (offsets.ndim != 1 || offsets.shape[0] < 1) fail(shapes);

    const char* lengths = "StructureBatch arrays have inconsistent lengths";
    if (positions.shape[0] != numbers.shape[0]) fail(lengths);
    // Two structures of 3 and 2 atoms have offsets {0, 3, 5}: three entries against two cells and
    // two pbc rows.
    if (offsets.shape[0] != cells.shape[0] + 1) fail(lengths);
    if (offsets.shape[0] != pbc.shape[0] + 1) fail(lengths);

    StructureBatch batch;
    batch.numbers = numbers.data;
    batch.positions = positions.data;
    batch.cells = cells.data;
    batch.pbc = pbc.data;
    batch.offsets = offsets.data;
    batch.n_structures = offsets.shape[0] - 1;
    batch.n_atoms = numbers.shape[0];
    return batch;
}

// Reads n_structures + 1 offsets and all atoms the counts promise, so the source must already hold
// arrays of those lengths.
OwnedBatch::OwnedBatch(const StructureBatch& source)
    : numbers_(source.numbers, source.numbers + source.n_atoms),
      positions_(source.positions, source.positions + 3 * source.n_atoms),
      cells_(source.cells, source.cells + 9 * source.n_structures),
      pbc_(source.pbc, source.pbc + 3 * source.n_structures),
      offsets_(source.offsets, source.offsets + source.n_structures + 1) {
    // Takes over the counts; the pointers still lead to the source until the lines below redirect
    // them.
    view_ = source;
    // Empty vectors may hand out null data; keep the view's pointers valid.
    static const int32_t no_int = 0;
    static const double no_double = 0.0;
    view_.numbers = numbers_.empty() ? &no_int : numbers_.data();
    view_.positions = positions_.empty() ? &no_double : positions_.data();
    view_.cells = cells_.empty() ? &no_double : cells_.data();
    view_.pbc = pbc_.empty() ? &no_int : pbc_.data();
    view_.offsets = offsets_.data();
}

// With offsets {0, 3, 5} and s = 1, begin is 3: the view starts at number 3, position value 9,
// cell value 9 and pbc value 3, and its local offsets are {0, 2}.
StructureBatch structure_view(const StructureBatch& batch, int64_t s, int64_t (&local_offsets)[2]) {
    const int64_t begin = batch.offsets[s];
    local_offsets[0] = 0;
    local_offsets[1] = batch.offsets[s + 1] - begin;
    StructureBatch view;
    view.numbers = batch.numbers + begin;
    view.positions = batch.positions + 3 * begin;
    view.cells = batch.cells + 9 * s;
    view.pbc = batch.pbc + 3 * s;
    view.offsets = local_offsets;
    view.n_structures = 1;
    view.n_atoms = local_offsets[1];
    return view;
}

void validate_structure_batch(const StructureBatch& b) {
    if (!check_batch_header(b)) return;
    check_each_structure(b);
    // Tested after the structures, so a bad cell or flag is reported before wrong end offsets;
    // validate_periodic_batch does the reverse.
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms) {
        fail("offsets do not describe the flattened arrays");
    }
    if (!all_finite(b.positions, 3 * b.n_atoms)) fail("positions must be finite");
}

void validate_periodic_batch(const StructureBatch& b) {
    if (!check_batch_header(b)) return;
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms) {
        fail("offsets do not describe the flattened arrays");
    }
    check_each_structure(b);
    for (int64_t i = 0; i < b.n_atoms; ++i) {
        // Number before position, atom by atom: a non-finite position in atom 0 is reported ahead
        // of a bad number in atom 1.
        if (b.numbers[i] < 1) fail("atomic numbers must be positive");
        if (!all_finite(b.positions + 3 * i, 3)) fail("positions must be finite");
    }
}

void validate_batch_species(const StructureBatch& b, const std::vector<int32_t>& species) {
    std::unordered_map<int32_t, size_t> index;
    index.reserve(species.size());
    for (size_t k = 0; k < species.size(); ++k) {
        // emplace leaves an existing key alone and returns false, which exposes the repeat.
        if (!index.emplace(species[k], k).second) fail("species must not contain duplicates");
    }
    for (int64_t i = 0; i < b.n_atoms; ++i) {
        const int32_t z = b.numbers[i];
        // Comes before the lookup, so a non-positive number gets this message even when the
        // species list contains it.
        if (z <= 0) fail("atomic numbers must be positive");
        if (index.find(z) == index.end()) fail("batch contains an atomic number outside calculator species");
    }
}

void check_batch_invariant(const StructureBatch& b) {
    // Offsets are read only when there are structures, so an empty batch passes even with null
    // offsets.
    if ((b.n_structures == 0 && b.n_atoms != 0) ||
        (b.n_structures > 0 && (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms))) {
        fail("offsets do not describe the flattened arrays");
    }
    for (int64_t s = 0; s < b.n_structures; ++s) {
        if (b.offsets[s + 1] < b.offsets[s]) fail("offsets must be monotonic");
    }
}

}  // namespace quorvel
