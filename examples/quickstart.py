"""A first look at _descriptor_cpp on two real crystals: diamond Si and rocksalt NaCl."""

import numpy as np

import _descriptor_cpp as dc

FCC = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])


def diamond_si(a=5.43):
    frac = np.vstack([FCC, FCC + 0.25])
    return np.full(8, 14, np.int32), frac * a, np.eye(3) * a


def rocksalt_nacl(a=5.64):
    frac = np.vstack([FCC, np.mod(FCC + [0.5, 0, 0], 1.0)])
    return np.array([11] * 4 + [17] * 4, np.int32), frac * a, np.eye(3) * a


def batch(*structures):
    """The five batch arrays every computation takes."""
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


CRYSTALS = {"diamond Si": diamond_si(), "rocksalt NaCl": rocksalt_nacl()}


def neighbour_graphs():
    print("== neighbour graph (cutoff 3.0 A)")
    for name, (numbers, positions, cell) in CRYSTALS.items():
        rows, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(numbers, positions, cell,
                                                                       np.ones(3, np.int32), 3.0)
        coordination = np.diff(rows) - 1  # every atom is listed with itself
        nearest = np.sqrt(d2[d2 > 0].min())
        print(f"{name:>14}: {len(numbers)} atoms, {len(neighbors)} pairs, "
              f"coordination {sorted(set(coordination.tolist()))}, nearest neighbour {nearest:.4f} A")


def matrices():
    print("== matrix descriptors (eigenspectra, largest magnitude first)")
    for name, structure in CRYSTALS.items():
        b = batch(structure)
        coulomb = dc.compute_coulomb_matrix(*b, n_atoms_max=8, permutation="eigenspectrum")
        sine = dc.compute_matrix(*b, n_atoms_max=8, permutation="eigenspectrum", kind=0)
        ewald = dc.compute_matrix(*b, n_atoms_max=8, permutation="eigenspectrum", kind=1, accuracy=1e-8)
        for label, values in (("Coulomb", coulomb), ("sine", sine), ("Ewald", ewald)):
            print(f"{name:>14} {label:>8}: " + " ".join(f"{v:9.2f}" for v in values[0][:4]) + " ...")


def mbtr_and_ead():
    print("== MBTR k2 (distances 0-6 A, exp weighting) per structure and EAD per atom (cutoff 6.0 A)")
    b = batch(*CRYSTALS.values())
    species = [11, 14, 17]
    k2 = dc.compute_mbtr(*b, species=species, geometry=1, normalization=1)  # one l2-normalised row each
    k3 = dc.compute_mbtr(*b, species=species, geometry=3, weighting=2, r_cut=4.0,
                         grid_min=0.0, grid_max=180.0, grid_n=91, grid_sigma=2.0)  # angles, inverse-square weights
    grid = np.linspace(0.0, 6.0, 50)
    for name, row in zip(CRYSTALS, k2):
        blocks = row.reshape(-1, 50)  # one block of 50 grid points per species pair (Na-Na, Na-Si, ...)
        peak = grid[np.argmax(blocks.max(axis=0))]
        print(f"{name:>14}: k2 {row.shape[0]} columns, {np.count_nonzero(blocks.any(axis=1))} non-zero pair blocks, "
              f"highest peak at {peak:.2f} A; k3 {k3.shape[1]} columns")
    ead = dc.compute_ead(*b, max_degree=3, cutoff=6.0, eta=[0.5, 1.0], rs=[0.0, 2.5])
    print(f"EAD rows {ead.shape}; first Si atom: " + " ".join(f"{v:.3g}" for v in ead[0, :4]) + " ...")


def acsf():
    print("== ACSF symmetry functions (cutoff 6.0 A), one row per atom")
    o = dc.AcsfOptions()
    o.species, o.r_cut = [11, 14, 17], 6.0
    o.g2_params, o.n_g2 = [0.05, 0.0, 0.5, 2.5], 2  # (eta, Rs) pairs
    o.g4_params, o.n_g4 = [0.005, 1.0, 1.0, 0.005, 1.0, -1.0], 2  # (eta, zeta, lambda) triples
    o.g5_params, o.n_g5 = [0.005, 4.0, 1.0], 1
    calc = dc.AcsfCalculator(o)
    rows = calc.compute(*batch(*CRYSTALS.values()))  # both crystals in one batch: 16 rows
    print(f"{calc.feature_count} features per atom, rows {rows.shape}")
    for name, first in zip(CRYSTALS, (0, 8)):
        print(f"{name:>14}, first atom: " + " ".join(f"{v:.3f}" for v in rows[first, :8]) + " ...")


def featomic():
    print("== featomic-compatible power spectrum (defaults: cutoff 6.0, 7 radial x 5 angular)")
    for name, structure in CRYSTALS.items():
        species = sorted(set(structure[0].tolist()))
        b = batch(structure)
        ps = dc.compute_featomic_spherical(*b, species=species, kind=3)
        lode = dc.compute_featomic_spherical(*b, species=species, kind=4, k_cutoff=2.5, exponent=1)
        print(f"{name:>14}: power spectrum {ps.shape}, |row| per atom "
              + " ".join(f"{v:.3f}" for v in np.linalg.norm(ps, axis=1)[:4]) + f" ...; LODE rows {lode.shape}")


def gto_basis(r_cut, n_max, l_max, threshold=1e-3):
    """GTO radial basis for SOAP: exponents placed over the cutoff, and for each l the inverse
    square root of the overlap of r^l exp(-alpha r^2) (alphas and betas as SoapOptions wants them)."""
    from math import gamma

    alpha = -np.log(threshold) / (r_cut * np.arange(1, n_max + 1) / n_max) ** 2
    betas = []
    for l in range(l_max + 1):
        overlap = np.array([[gamma(l + 1.5) / (2 * (ai + aj) ** (l + 1.5)) for aj in alpha] for ai in alpha])
        w, v = np.linalg.eigh(overlap)
        betas.append((v / np.sqrt(w)) @ v.T)
    return np.tile(alpha, l_max + 1).tolist(), np.concatenate([b.ravel() for b in betas]).tolist()


def soap():
    print("== SOAP power spectrum (GTO basis, n_max 8, l_max 6, r_cut 5.0, sigma 0.5), one row per atom")
    o = dc.SoapOptions()
    o.species, o.species_weights = [11, 14, 17], [1.0, 1.0, 1.0]
    o.r_cut, o.n_max, o.l_max, o.sigma = 5.0, 8, 6, 0.5
    o.alphas, o.betas = gto_basis(o.r_cut, o.n_max, o.l_max)
    o.inner_average = False  # one row per atom; True averages each structure into one row
    calc = dc.SoapCalculator(o)
    rows = calc.compute(*batch(*CRYSTALS.values()))
    print(f"{calc.feature_count} features per atom, rows {rows.shape}")
    for name, first in zip(CRYSTALS, (0, 8)):
        print(f"{name:>14}: |row| of the first atoms " + " ".join(f"{v:.4f}" for v in np.linalg.norm(rows[first:first + 4], axis=1)))


def pyxtal():
    print("== PyXtal descriptors (cutoff 3.5 A), one row per atom")
    b = batch(*CRYSTALS.values())
    so3 = dc.compute_pyxtal(*b, kind=0, n_max=3, l_max=3)  # SO(3) power spectrum
    so4 = dc.compute_pyxtal(*b, kind=1, l_max=2)  # SO(4) bispectrum weighted by atomic number
    snap = dc.compute_pyxtal(*b, kind=3, twojmax=4, diagonal=3)  # SNAP-like bispectrum
    for label, rows in (("SO(3)", so3), ("SO(4)", so4), ("SNAP", snap)):
        print(f"{label:>6} rows {rows.shape}: " + ", ".join(
            f"{name} " + " ".join(f"{v:.4g}" for v in rows[first, :3]) for name, first in zip(CRYSTALS, (0, 8))))


# A small MLIP-2 potential: one species, two radial functions, the scalar moment of each and the
# squared norm of the first one's vector moment (sum over d of m_d m_d).
MLIP2_POTENTIAL = """MTP
version = 1.1.0
potential_name = quickstart
species_count = 1
potential_tag =
radial_basis_type = RBChebyshev
\tmin_dist = 2.0
\tmax_dist = 5.0
\tradial_basis_size = 3
\tradial_funcs_count = 2
\tradial_coeffs
\t\t0-0
\t\t\t{0.5, -0.3, 0.1}
\t\t\t{0.2, 0.4, -0.6}
alpha_moments_count = 6
alpha_index_basic_count = 5
alpha_index_basic = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}
alpha_index_times_count = 3
alpha_index_times = {{2, 2, 1, 5}, {3, 3, 1, 5}, {4, 4, 1, 5}}
alpha_scalar_moments = 3
alpha_moment_mapping = {0, 1, 5}
"""


def mtp():
    import os
    import tempfile

    print("== moment tensor descriptors: built-in (max_rank 4) and an MLIP-2 potential, one row per atom")
    o = dc.MtpOptions()
    o.species, o.min_dist, o.max_dist, o.max_rank = [11, 14, 17], 1.0, 5.0, 4
    calc = dc.MtpCalculator(o)
    rows = calc.compute(*batch(*CRYSTALS.values()))
    print(f"built-in: {calc.feature_count} features per atom, rows {rows.shape}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quickstart.mtp")
        with open(path, "w") as f:
            f.write(MLIP2_POTENTIAL)
        o = dc.MtpOptions()
        o.species, o.potential_path = [14], path
        pot = dc.MtpCalculator(o)
    rows = pot.compute(*batch(CRYSTALS["diamond Si"]))
    print(f"{pot.official_format} ({pot.official_radial_basis_type}, cutoff {pot.official_max_dist}): "
          f"rows {rows.shape}, first atom " + " ".join(f"{v:.5f}" for v in rows[0]))


def soap_turbo():
    print("== SOAP-turbo (alpha_max 6, l_max 6, rcut_hard 5.0, soft region from 4.5), one row per atom")
    o = dc.SoapTurboOptions()
    o.species, o.alpha_max = [11, 14, 17], [6, 6, 6]
    o.atom_sigma_r, o.atom_sigma_r_scaling = [0.5] * 3, [0.0] * 3  # radial width, its growth with distance
    o.atom_sigma_t, o.atom_sigma_t_scaling = [0.5] * 3, [0.0] * 3  # angular width, likewise
    o.amplitude_scaling, o.central_weight = [1.0] * 3, [1.0] * 3
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = 6, 5.0, 4.5, 4.0
    for recipe in ("", "trivial", "2_1"):
        o.compression = recipe
        calc = dc.SoapTurboCalculator(o)
        rows = calc.compute(*batch(*CRYSTALS.values()))
        print(f"compression {recipe or 'none':>7}: {calc.feature_count:>4} features per atom, rows {rows.shape}, "
              f"|row| {np.linalg.norm(rows, axis=1).min():.4f}")


def nep_model_text(seed=3):
    """A NEP model file (version 4; types Na, Cl, Si): six header lines, then the parameter block of
    network weights, output bias, radial and angular descriptor coefficients and q_scaler."""
    n_types, (nr, na), (kr, ka), l_max, n1 = 3, (4, 4), (6, 6), 4, 10
    features = nr + 1 + (l_max + 2) * (na + 1)  # l = 1 .. 4, then the four- and five-body blocks
    sizes = [n1 * (features + 2) * n_types, 1, (nr + 1) * (kr + 1) * n_types ** 2, (na + 1) * (ka + 1) * n_types ** 2]
    rng = np.random.default_rng(seed)
    block = np.concatenate([rng.uniform(-1, 1, sum(sizes)), np.full(features, 0.5)])
    header = ["nep4 3 Na Cl Si", "cutoff 6.0 4.0 100 60", f"n_max {nr} {na}", f"basis_size {kr} {ka}",
              f"l_max {l_max} 1 1", f"ANN {n1} 0"]
    return "\n".join(header + [" ".join(f"{v:.8f}" for v in block)]) + "\n"


def nep():
    print("== NEP descriptors of a model file (radial cutoff 6.0 A, angular 4.0 A), one row per atom")
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as directory:
        o = dc.NepOptions()
        o.model_path = os.path.join(directory, "nep.txt")
        with open(o.model_path, "w") as f:
            f.write(nep_model_text())
        calc = dc.NepCalculator(o)  # the model is read once, here
    rows = calc.compute(*batch(*CRYSTALS.values()))
    print(f"{calc.feature_count} features per atom (n_max {calc.n_max_radial}/{calc.n_max_angular}, "
          f"l_max {calc.l_max}, species {calc.species}), rows {rows.shape}")
    for name, first in zip(CRYSTALS, (0, 8)):
        # Radial features, then the degree blocks l = 1 .. 4 at n = 0 (zero at cubic sites for l = 1 and 2).
        print(f"{name:>14}, first atom: radial " + " ".join(f"{v:.3f}" for v in rows[first, :5])
              + ", l = 1..4: " + " ".join(f"{v:.3f}" for v in rows[first, 5:25:5]))


def talvo_mlff():
    print("== TALVO-MLFF (cutoff 6.0 A, 8 spherical Bessel zeros, Legendre degrees 0 to 4), one row per atom")
    o = dc.TALVOMlffOptions()
    o.species = [11, 14, 17]
    calc = dc.TALVOMlffCalculator(o)
    print(f"radial functions per degree {calc.radial_counts}, {calc.feature_count} features per atom")
    o.super_vector, o.radial_weight, o.angular_weight = True, 1.0, 0.5  # weighted, unit-length rows
    unit = dc.TALVOMlffCalculator(o)
    n_0 = calc.radial_counts[0]
    for name, structure in CRYSTALS.items():
        rows = calc.compute(*batch(structure))
        first = o.species.index(int(structure[0][0])) * n_0  # the block of the first atom's own species
        print(f"{name:>14}: rows {rows.shape}, first atom, neighbours of its species "
              + " ".join(f"{v:.3f}" for v in rows[0, first:first + 4]) + " ...; super-vector |row| "
              + f"{np.linalg.norm(unit.compute(*batch(structure))[0]):.3f}")


SECTIONS = [neighbour_graphs, matrices, mbtr_and_ead, acsf, talvo_mlff, soap, soap_turbo, featomic, pyxtal, mtp, nep]

if __name__ == "__main__":
    for section in SECTIONS:
        section()
