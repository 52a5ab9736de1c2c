// Built-in moment tensor descriptors: radial channels (neighbour species x
// power of the scaled distance x Chebyshev degree), full Cartesian moment
// tensors of rank 0 to max_rank per channel, the traces of the even ranks and
// the contractions of two channels' tensors of equal rank.
#pragma once

#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "mtp/mtp_model.hpp"

namespace quorvel {

// c (R / 2 + 1) + c (R + 1) (c + 1) / 2 with c = funcs x basis x species, in
// checked 64-bit arithmetic from whatever the options hold; "invalid MTP
// parameters" only when a step overflows (a negative result is returned).
int64_t mtp_builtin_width(const MtpOptions& options);

// The parameter check of compute ("invalid MTP parameters").
void validate_mtp_builtin_parameters(const MtpOptions& options);

// Per-call layout of the moment storage and the trace index lists.
struct MtpBuiltinTables {
    int64_t n_channels = 0;
    int32_t max_rank = 0;
    int32_t n_funcs = 0;
    int32_t n_basis = 0;
    double min_dist = 0.0;
    double max_dist = 0.0;
    std::vector<int64_t> block_start;   // max_rank + 2: start of rank block l, then the storage size
    std::vector<int64_t> trace_start;   // max_rank / 2 + 2: start of the index list of h in trace_index
    std::vector<int32_t> trace_index;   // components (a1, a1, ..., ah, ah) in lexicographic order
    int64_t width = 0;
};

// Expects validated parameters.
MtpBuiltinTables build_mtp_builtin_tables(const MtpOptions& options);

// Scratch of one computation, sized once and reused for every atom.
struct MtpBuiltinWorkspace {
    std::vector<double> moments;    // block_start.back()
    std::vector<double> chebyshev;  // n_basis
    std::vector<double> products;   // 3^0 + ... + 3^R: the products of one pair and channel, rank by rank
    explicit MtpBuiltinWorkspace(const MtpBuiltinTables& tables);
};

// Writes the row (tables.width values) of `atom`; `species_of` holds the
// species index of every atom of the list.
void compute_mtp_builtin_row(const MtpBuiltinTables& tables, const NeighborList& list, int64_t atom,
                             const int32_t* species_of, double* row, MtpBuiltinWorkspace& ws);

}  // namespace quorvel
