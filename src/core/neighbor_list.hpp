// Full periodic neighbour list over the images of every structure of a batch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

struct NeighborList {
    double cutoff = 0.0;
    std::vector<uint64_t> row_offsets;       // n_atoms + 1
    std::vector<int32_t> neighbors;          // one per pair
    std::vector<int32_t> shifts;             // three per pair, only when asked for
    std::vector<double> vectors;             // three per pair, neighbour image minus centre
    std::vector<double> squared_distances;   // one per pair

    // Pair p of centre atom `centre` is the centre itself at shift (0, 0, 0).
    // A list built without shifts never reports a self pair.
    bool is_self_pair(int64_t centre, uint64_t p) const {
        if (shifts.empty() || neighbors[p] != centre) return false;
        const int32_t* shift = &shifts[3 * p];
        return shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
    }
};

// What a computation asks of the neighbour builder.
struct NeighborRequest {
    double cutoff = 0.0;
    // 1: one pass over the centres; any other value: a counting pass and a
    // filling pass. The lists are identical and no thread is started.
    int32_t num_threads = 0;
    bool store_shifts = true;
    // Drops the images that lie at least the cutoff away from every atom of
    // their structure.
    bool prune_images = false;
};

// Where a filling pass writes the pairs of one structure: arrays sized from
// the row offsets of its counting pass.
struct PairArrays {
    int32_t* neighbors = nullptr;
    int32_t* shifts = nullptr;  // three per pair; left alone when the request stores no shifts
    double* vectors = nullptr;  // three per pair
    double* squared_distances = nullptr;
};

// The pair search of structure s, prepared once (images and bin grid) and run
// as a counting pass and a filling pass into arrays it does not own: the pairs
// and their order are those of build_structure_neighbor_list with the same
// request. The passes allocate nothing, so the arrays can be sized from the
// count between them. `control` may be null; both passes throw CancelledError when
// it is cancelled before they end.
class StructurePairSearch {
public:
    // Throws the errors of build_neighbor_list but CancelledError.
    StructurePairSearch(const StructureBatch& batch, int64_t s, const NeighborRequest& request);
    ~StructurePairSearch();
    StructurePairSearch(const StructurePairSearch&) = delete;
    StructurePairSearch& operator=(const StructurePairSearch&) = delete;

    int64_t n_atoms() const;
    // Writes the n_atoms + 1 row offsets, local to the structure, and returns
    // the number of pairs.
    int64_t count(int64_t* row_offsets, ComputeControl* control) const;
    // Writes the pairs at the row offsets `count` wrote.
    void fill(const int64_t* row_offsets, const PairArrays& out, ComputeControl* control) const;

private:
    struct Prepared;
    std::unique_ptr<Prepared> prepared_;
    bool store_shifts_;
};

// The list of every structure of the batch, as `request` asks. `control` may
// be null (never cancelled). Throws "neighbor cutoff must be finite and
// positive", "cell matrix is singular", "neighbor cutoff is too large for the
// cell" and CancelledError.
void build_neighbor_list(NeighborList& list, const StructureBatch& batch, ComputeControl* control,
                         const NeighborRequest& request);

// The list of structure s alone, in the steps images, bin grid and pair
// search: row offsets local to the structure (n_s + 1 entries), batch-global
// neighbour indices; the cutoff field is left unset.
void build_structure_neighbor_list(NeighborList& out, const StructureBatch& batch, int64_t s,
                                   ComputeControl* control, const NeighborRequest& request);

}  // namespace quorvel
