// The SO(4) and SNAP-like bispectra of the PyXtal family: the neighbour
// density mapped onto the 3-sphere, expanded in Wigner U matrices of the
// Cayley-Klein parameters of each neighbour, and coupled into bispectrum
// components B_{j1 j2 j} through Clebsch-Gordan coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/math/wigner_u.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"
#include "pyxtal/bispectrum_index.hpp"

namespace quorvel {

// The triple list with the Clebsch-Gordan block of every triple, and the U
// recursion tables: built once per computation.
struct So4Tables {
    int32_t twojmax = 0;
    std::vector<BispectrumTriple> triples;
    std::vector<int64_t> cg_offsets;  // per triple, into cg: (j1 + 1)(j2 + 1) values, m1 major
    std::vector<double> cg;
    WignerUTables u;
};

So4Tables make_so4_tables(int32_t twojmax, int32_t diagonal, bool snap);

// How one atom's neighbours are weighed and cut off.
struct So4Settings {
    bool z_weighted = false;          // centre and neighbours weighed by atomic number
    double weight_scale = 1.0;        // neighbour weight when `weights` is null
    const double* weights = nullptr;  // one per batch atom, or null
    const double* radii = nullptr;    // one per batch atom, or null (then `cutoff`)
    double cutoff = 0.0;
    double rcutfac = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    bool normalize_u = false;
};

struct So4Workspace {
    std::vector<double> total_re, total_im;  // U_tot, wigner_u_size values
    std::vector<double> u_re, u_im;          // one neighbour's U

    explicit So4Workspace(const So4Tables& tables);
};

// The row of atom `atom` (batch index): one value per triple, in list order.
// False when the poll stopped it part-way (the row is then unfinished).
bool so4_atom_row(const So4Tables& tables, So4Workspace& ws, const So4Settings& settings, const StructureBatch& batch,
                  const NeighborList& list, int64_t atom, double* row, CancelPoll& poll);

}  // namespace quorvel
