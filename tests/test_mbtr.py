"""compute_mbtr: areas, hand-counted shells and angles, brute-force rows, normalisations, invariances,
the exact window of non-zero bins, checks in order and control."""

import math

import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (
    Structure,
    assert_cancel_inside_one_structure_ends_the_call,
    batch,
    cancelling_control,
    fcc_cu,
    random_alloy,
    rocksalt_nacl,
    rotated,
    rotation_matrix,
    supercell,
    triclinic,
)
from mbtr_helpers import DEFAULTS, block_areas, grid_dx, ho_pair, lone_atom, reference_rows, window_area

# Tolerances, all in one place.
RTOL = 1e-11  # against brute-force rows and hand counts
RTOL_MOVED = 1e-9  # rotated / supercell inputs change rounding only
# Angles in degrees near 0 and 180: acos turns a rounding of the cosine at 1e-16 into about 1e-6 degrees.
RTOL_ANGLE = 2e-5
AREA_RTOL = 1e-9  # areas of Gaussians that the grid covers to 8 sigma and more

CU = [29]
NACL = [11, 17]
ALLOY = [13, 26, 28, 29]
# Grids that reach well past every contribution, so each Gaussian's area is whole.
DISTANCE_GRID = dict(grid_min=0.0, grid_max=5.0, grid_sigma=0.05, grid_n=201)
ANGLE_GRID = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=1.0, grid_n=401)
COSINE_GRID = dict(grid_min=-1.5, grid_max=1.5, grid_sigma=0.02, grid_n=301)


def mbtr(structures, species, **options):
    return dc.compute_mbtr(*batch(*structures), species=species, **options)


def close(actual, expected, rtol=RTOL):
    scale = max(1.0, float(np.max(np.abs(expected)))) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


def options(**changes):
    return dict(DEFAULTS, **changes)


# --- areas and hand counts ------------------------------------------------------------------------

def test_k1_gives_the_species_counts():
    o = options(geometry=0, grid_min=0.0, grid_max=40.0, grid_sigma=0.2, grid_n=401)
    structures = [rocksalt_nacl(), random_alloy(n_cells=1)]
    species = [11, 13, 17, 26, 28, 29]
    out = mbtr(structures, species, **{k: o[k] for k in ("geometry", "grid_min", "grid_max", "grid_sigma", "grid_n")})
    for row, s in zip(out, structures):
        counts = [np.count_nonzero(s.numbers == z) for z in species]
        close(block_areas(row, 401, grid_dx(o)), counts, AREA_RTOL)


def test_local_k1_puts_one_gaussian_at_each_atoms_number_in_its_block():
    o = options(geometry=0, grid_min=0.0, grid_max=20.0, grid_sigma=0.3, grid_n=201, local=True)
    crystal = rocksalt_nacl()
    out = mbtr([crystal], NACL, **{k: o[k] for k in ("geometry", "grid_min", "grid_max", "grid_sigma", "grid_n",
                                                     "local")})
    assert out.shape == (8, 2 * 201)
    for row, z in zip(out, crystal.numbers):
        expected = [1.0, 0.0] if z == 11 else [0.0, 1.0]
        close(block_areas(row, 201, grid_dx(o)), expected, AREA_RTOL)
    close(out, reference_rows(crystal, NACL, 1.0, **o))


FCC_A = 3.61
FIRST_SHELL = FCC_A / math.sqrt(2)


def test_fcc_first_shell_area():
    # r_cut 3.0 reaches only the twelve nearest neighbours: 4 atoms x 12 / 2 pairs per cell.
    o = options(weighting=0, r_cut=3.0, **DISTANCE_GRID)
    out = mbtr([fcc_cu(FCC_A)], CU, **{k: v for k, v in o.items() if k != "local"})
    block = out[0]
    assert window_area(block, o, FIRST_SHELL, 0.5) == pytest.approx(24.0, rel=AREA_RTOL)
    assert block_areas(block, 201, grid_dx(o))[0] == pytest.approx(24.0, rel=AREA_RTOL)


@pytest.mark.parametrize("geometry,grid,value", [(3, ANGLE_GRID, math.degrees), (4, COSINE_GRID, math.cos)],
                         ids=["angle", "cosine"])
def test_fcc_angle_areas_counted_by_hand(geometry, grid, value):
    # Among the twelve nearest-neighbour vectors of fcc: 24 pairs at 60 degrees, 12 at 90, 24 at 120 and 6 at
    # 180 (66 pairs), per atom; four atoms in the cell.
    o = options(geometry=geometry, weighting=0, r_cut=3.0, **grid)
    out = mbtr([fcc_cu(FCC_A)], CU, **{k: v for k, v in o.items() if k != "local"})[0]
    half = 10.0 if geometry == 3 else 0.2
    for degrees, count in [(60, 24), (90, 12), (120, 24), (180, 6)]:
        centre = value(math.radians(degrees)) if geometry == 4 else degrees
        assert window_area(out, o, centre, half) == pytest.approx(4 * count, rel=AREA_RTOL), degrees
    assert block_areas(out, grid["grid_n"], grid_dx(o))[0] == pytest.approx(4 * 66, rel=AREA_RTOL)


def test_local_fcc_angles_at_the_centre_and_at_the_neighbours():
    # Per atom: the centre angles as above; the angles at j and at k of the same triangles: the 60 degree
    # triangles are equilateral, the 90 degree ones have 45 at each other corner, the 120 degree ones 30, the
    # collinear ones 0 (both fall into the one Cu-Cu side block).
    o = options(geometry=3, weighting=0, r_cut=3.0, local=True, **ANGLE_GRID)
    out = mbtr([fcc_cu(FCC_A)], CU, **o)
    n = ANGLE_GRID["grid_n"]
    assert out.shape == (4, 5 * n)  # N = 2: N (3N - 1) / 2 blocks
    blocks = out.reshape(4, 5, n)
    for row in blocks:
        assert not row[0].any() and not row[1].any() and not row[3].any()
        for degrees, count in [(60, 24), (90, 12), (120, 24), (180, 6)]:
            assert window_area(row[2], o, degrees, 10) == pytest.approx(count, rel=AREA_RTOL)
        for degrees, count in [(0, 12), (30, 48), (45, 24), (60, 48)]:
            assert window_area(row[4], o, degrees, 7.4) == pytest.approx(count, rel=AREA_RTOL)


def test_k3_inverse_square_weighs_both_distances():
    o = options(geometry=3, weighting=2, r_cut=3.0, **ANGLE_GRID)
    out = mbtr([fcc_cu(FCC_A)], CU, **{k: v for k, v in o.items() if k != "local"})[0]
    assert block_areas(out, ANGLE_GRID["grid_n"], grid_dx(o))[0] == pytest.approx(4 * 66 / FIRST_SHELL**4,
                                                                                   rel=AREA_RTOL)


@pytest.mark.parametrize("weighting", [0, 1, 2, 3])
def test_k2_area_is_the_total_weight(weighting):
    crystal = rocksalt_nacl()
    o = options(weighting=weighting, r_cut=4.5, scale=0.7, threshold=0.02, grid_max=8.0, grid_sigma=0.05, grid_n=321)
    cutoff = max(-math.log(0.02) / 0.7, 4.5) if weighting == 1 else 4.5
    out = mbtr([crystal], NACL, **{k: v for k, v in o.items() if k != "local"})[0]
    # The same areas as plain sums of weights over the unordered pairs of each species block.
    from mbtr_helpers import neighbours, pair_weight  # noqa: PLC0415

    totals = np.zeros(3)
    for i, mine in enumerate(neighbours(crystal, cutoff)):
        for j, shift, v in mine:
            w = pair_weight(float(np.linalg.norm(v)), o)
            if w is not None:
                a, b = sorted((NACL.index(crystal.numbers[i]), NACL.index(crystal.numbers[j])))
                totals[a * 2 - a * (a + 1) // 2 + b] += 0.5 * w
    close(block_areas(out, 321, grid_dx(o)), totals, AREA_RTOL)


# --- brute-force rows -----------------------------------------------------------------------------

CASES = [
    ("k2_unity", dict(geometry=1, weighting=0, r_cut=4.0), 4.0),
    ("k2_exp", dict(geometry=1, weighting=1, scale=1.5, threshold=0.01), -math.log(0.01) / 1.5),
    ("k2_inverse", dict(geometry=2, weighting=2, r_cut=4.0, grid_min=0.0, grid_max=1.0, grid_sigma=0.02), 4.0),
    ("k2_smooth", dict(geometry=1, weighting=3, r_cut=4.0, sharpness=3.0), 4.0),
    ("k3_angle_exp", dict(geometry=3, weighting=1, scale=1.5, threshold=0.01, **ANGLE_GRID),
     -math.log(0.01) * 0.5 / 1.5),
    ("k3_cosine_inverse", dict(geometry=4, weighting=2, r_cut=3.2, **COSINE_GRID), 3.2),
    ("k3_angle_smooth", dict(geometry=3, weighting=3, r_cut=3.2, sharpness=2.5, **ANGLE_GRID), 3.2),
    ("k3_unity", dict(geometry=3, weighting=0, r_cut=3.0, **ANGLE_GRID), 3.0),
    # A grid reaching only part of the angles: most triples fall outside it on either side.
    ("k3_angle_window", dict(geometry=3, weighting=0, r_cut=4.1, grid_min=55.0, grid_max=95.0, grid_sigma=1.5,
                             grid_n=81), 4.1),
    ("other_geometry_local", dict(geometry=7, weighting=0, r_cut=3.0, local=True, **ANGLE_GRID), 3.0),
]


@pytest.mark.parametrize("local", [False, True], ids=["structure", "local"])
@pytest.mark.parametrize("changes,cutoff", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rows_equal_brute_force_rows(changes, cutoff, local):
    changes = dict(changes)
    local = changes.pop("local", local)
    degrees = changes["geometry"] not in (1, 2, 4)
    structures = [rocksalt_nacl(), triclinic()]
    species = [1, 6, 8, 11, 17]
    out = mbtr(structures, species, local=local, **changes)
    expected = np.vstack([reference_rows(s, species, cutoff, local=local, **changes) for s in structures])
    close(out, expected, RTOL_ANGLE if degrees else RTOL)


def test_other_geometry_codes_leave_structure_rows_empty():
    out = mbtr([rocksalt_nacl()], NACL, geometry=-3, weighting=0, r_cut=3.0)
    assert out.shape == (1, 2 * 3 * 50) and not out.any()


def test_local_k2_leaves_block_zero_empty():
    out = mbtr([rocksalt_nacl()], NACL, local=True)
    assert out.shape == (8, 3 * 50)
    assert not out[:, :50].any() and out[:, 50:].any()


def test_two_atoms_in_a_cell_count_inside_once_and_through_images_twice_by_half():
    # In a 3 x 20 x 20 cell, atoms 1.0 apart along x: the pair inside the cell at 1.0 counts with 1, the
    # pair through the x translation at 2.0 from both ends with 0.5 each, and each atom's own images at 3.0.
    pair = Structure(np.array([1, 1], np.int32), np.array([[0, 0, 0], [1.0, 0, 0]]), np.diag([3.0, 20.0, 20.0]))
    o = options(weighting=0, r_cut=3.5, **DISTANCE_GRID)
    row = mbtr([pair], [1], **{k: v for k, v in o.items() if k != "local"})[0]
    assert window_area(row, o, 1.0, 0.45) == pytest.approx(1.0, rel=AREA_RTOL)
    assert window_area(row, o, 2.0, 0.45) == pytest.approx(1.0, rel=AREA_RTOL)
    assert window_area(row, o, 3.0, 0.45) == pytest.approx(2.0, rel=AREA_RTOL)


def test_defaults_reach_the_exponential_cutoff():
    # geometry 1, exp weighting, scale 0.5, threshold 0.001: pairs up to -ln(0.001) / 0.5 count.
    crystal = fcc_cu(FCC_A)
    o = options(grid_max=14.5, grid_n=291)
    out = mbtr([crystal], CU, grid_max=14.5, grid_n=291)
    close(out, reference_rows(crystal, CU, -math.log(0.001) / 0.5, **o))


def test_unity_weighting_without_r_cut_reaches_grid_max():
    crystal = fcc_cu(FCC_A)
    out = mbtr([crystal], CU, weighting=0, r_cut=0.0, grid_max=4.0)
    close(out, reference_rows(crystal, CU, 4.0, **options(weighting=0, r_cut=0.0, grid_max=4.0)))


@pytest.mark.parametrize("changes", [dict(weighting=2, r_cut=0.0), dict(weighting=3, r_cut=-1.0),
                                     dict(weighting=1, r_cut=0.0, threshold=1.0),
                                     dict(weighting=1, r_cut=-2.0, threshold=3.0, geometry=3)],
                         ids=["inverse_square", "smooth", "exp_threshold_one", "exp_threshold_above_one_k3"])
def test_weightings_that_drop_every_pair_give_zero_rows(changes):
    # No neighbour list is needed: even a grid_max that no list could use is fine.
    out = mbtr([rocksalt_nacl()], NACL, grid_max=1e9, grid_n=4, **changes)
    assert not out.any()


def test_normalize_gaussians_off_scales_by_sigma_sqrt_two_pi():
    structures = [rocksalt_nacl(), triclinic()]
    species = [1, 6, 8, 11, 17]
    for geometry in (1, 3):
        on = mbtr(structures, species, geometry=geometry, grid_sigma=0.3)
        off = mbtr(structures, species, geometry=geometry, grid_sigma=0.3, normalize_gaussians=False)
        close(off, on * 0.3 * math.sqrt(2 * math.pi))


# --- the threshold of the exp weighting -----------------------------------------------------------

@pytest.mark.parametrize("changes,cutoff", [(dict(geometry=1), 4.0), (dict(geometry=1, local=True), 4.0),
                                            (dict(geometry=3, **ANGLE_GRID), 3.2),
                                            (dict(geometry=3, local=True, **ANGLE_GRID), 3.2)],
                         ids=["k2", "k2_local", "k3", "k3_local"])
def test_a_weight_equal_to_the_threshold_is_kept(changes, cutoff):
    # scale 0 gives every pair and triple the weight exp(0) = 1, which is the threshold itself: all of them count,
    # as with the unity weighting, up to r_cut (the cut-off of a scale that is not positive).
    structures = [rocksalt_nacl(), triclinic()]
    species = [1, 6, 8, 11, 17]
    at_threshold = dict(weighting=1, scale=0.0, threshold=1.0, r_cut=cutoff, **changes)
    out = mbtr(structures, species, **at_threshold)
    assert out.any()
    expected = np.vstack([reference_rows(s, species, cutoff, **at_threshold) for s in structures])
    close(out, expected, RTOL_ANGLE if changes["geometry"] == 3 else RTOL)
    np.testing.assert_array_equal(out, mbtr(structures, species, weighting=0, r_cut=cutoff, **changes))


# --- normalisations -------------------------------------------------------------------------------

@pytest.mark.parametrize("normalization", [2, 3], ids=["n_atoms", "valle_oganov"])
def test_normalised_k2_rows_are_unchanged_for_a_supercell(normalization):
    crystal = random_alloy(n_cells=1)
    args = dict(normalization=normalization, weighting=2, r_cut=4.0)
    close(mbtr([supercell(crystal, 2)], ALLOY, **args), mbtr([crystal], ALLOY, **args), RTOL_MOVED)


def test_valle_oganov_scales_each_k3_block_by_volume_over_the_triple_counts():
    crystal = supercell(rocksalt_nacl(), (2, 1, 1))  # 8 Na and 8 Cl
    args = dict(geometry=3, weighting=3, r_cut=3.5, **ANGLE_GRID)
    plain = mbtr([crystal], NACL, **args)[0].reshape(6, -1)
    scaled = mbtr([crystal], NACL, normalization=3, **args)[0].reshape(6, -1)
    volume = abs(np.linalg.det(crystal.cell))
    assert plain[2].any() and plain[3].any()
    close(scaled, plain * volume / 8**3)


@pytest.mark.parametrize("geometry,local", [(1, False), (3, False), (2, True), (4, True), (0, True)])
def test_l2_rows_have_norm_one(geometry, local):
    out = mbtr([rocksalt_nacl(), triclinic()], [1, 6, 8, 11, 17], geometry=geometry, local=local, normalization=1,
               grid_min=-1.0, grid_max=40.0 if geometry == 0 else 6.0)
    norms = np.linalg.norm(out, axis=1)
    close(norms[norms > 0], np.ones(np.count_nonzero(norms > 0)))
    assert np.count_nonzero(norms > 0) >= 2


def test_l2_leaves_a_zero_row_as_zeros():
    lonely = Structure(np.array([6], np.int32), np.zeros((1, 3)), np.eye(3) * 30.0)
    out = mbtr([lonely], [6], normalization=1, weighting=0, r_cut=5.0)
    assert not out.any() and np.isfinite(out).all()


def test_n_atoms_divides_every_per_atom_row_by_its_structures_count():
    structures = [rocksalt_nacl(), triclinic()]
    plain = mbtr(structures, [1, 6, 8, 11, 17], local=True, geometry=3, **ANGLE_GRID)
    divided = mbtr(structures, [1, 6, 8, 11, 17], local=True, geometry=3, normalization=2, **ANGLE_GRID)
    close(divided, plain / np.repeat([8, 6], [8, 6])[:, None])


def test_valle_oganov_scales_each_k2_block_by_volume_over_the_pair_counts():
    # Two atoms of one species and three of another, in a cell of volume V.
    cell = np.diag([4.0, 5.0, 6.0])
    frac = [(0, 0, 0), (0.5, 0.5, 0), (0.25, 0.5, 0.5), (0.75, 0.1, 0.5), (0.5, 0.9, 0.25)]
    s = Structure(np.array([3, 3, 9, 9, 9], np.int32), np.array(frac) @ cell, cell)
    plain = mbtr([s], [3, 9], weighting=0, r_cut=4.0)[0].reshape(3, 50)
    scaled = mbtr([s], [3, 9], weighting=0, r_cut=4.0, normalization=3)[0].reshape(3, 50)
    volume = 120.0
    for block, f in [(0, 2 * 0.5 * 2), (1, 6.0), (2, 3 * 0.5 * 3)]:
        close(scaled[block], plain[block] * volume / (f * 4 * math.pi))


def test_valle_oganov_leaves_blocks_of_absent_species_and_local_or_k1_rows_alone():
    crystal = fcc_cu(FCC_A)
    species = [8, 29]
    plain = mbtr([crystal], species, weighting=0, r_cut=3.0)[0]
    scaled = mbtr([crystal], species, weighting=0, r_cut=3.0, normalization=3)[0]
    assert not plain[:100].any() and not scaled[:100].any()
    close(scaled[100:], plain[100:] * crystal.cell[0, 0] ** 3 / (4 * 0.5 * 4 * 4 * math.pi))
    for extra in (dict(local=True), dict(geometry=0, grid_max=40.0)):
        np.testing.assert_array_equal(mbtr([crystal], species, normalization=3, **extra),
                                      mbtr([crystal], species, **extra))


@pytest.mark.parametrize("code", [4, -1])
def test_unknown_normalisation_codes_leave_rows_unchanged(code):
    np.testing.assert_array_equal(mbtr([rocksalt_nacl()], NACL, normalization=code), mbtr([rocksalt_nacl()], NACL))


@pytest.mark.parametrize("code", [4, -1])
@pytest.mark.parametrize("changes", [dict(geometry=1, r_cut=3.5), dict(geometry=1, r_cut=0.0, grid_max=4.0),
                                     dict(geometry=3, r_cut=3.5, local=True, **ANGLE_GRID)],
                         ids=["k2", "k2_without_r_cut", "k3_local"])
def test_unknown_weighting_codes_weigh_one_as_unity(code, changes):
    # scale, threshold and sharpness are not read, whatever they hold.
    unknown = mbtr([rocksalt_nacl()], NACL, weighting=code, scale=math.nan, threshold=math.inf, sharpness=-1.0,
                   **changes)
    np.testing.assert_array_equal(unknown, mbtr([rocksalt_nacl()], NACL, weighting=0, **changes))


# --- invariances ----------------------------------------------------------------------------------

ROTATED = [("k2", dict(geometry=1)), ("k2_local", dict(geometry=2, local=True, grid_max=1.5)),
           ("k3_inverse_square", dict(geometry=3, weighting=2, r_cut=4.0, **ANGLE_GRID)),
           ("k3_cosine_exp", dict(geometry=4, scale=1.0, **COSINE_GRID)),
           ("k3_local_smooth", dict(geometry=3, weighting=3, r_cut=4.0, local=True, **ANGLE_GRID))]


@pytest.mark.parametrize("changes", [r[1] for r in ROTATED], ids=[r[0] for r in ROTATED])
def test_rotation_leaves_rows_unchanged(changes):
    crystal = random_alloy(n_cells=1)
    turned = rotated(crystal, rotation_matrix(3))
    # A centre's own images at opposite shifts are exactly collinear: degrees near 180 need RTOL_ANGLE.
    degrees = changes["geometry"] == 3
    close(mbtr([turned], ALLOY, **changes), mbtr([crystal], ALLOY, **changes), RTOL_ANGLE if degrees else RTOL_MOVED)


def test_local_rows_repeat_for_a_supercell():
    crystal = rocksalt_nacl()
    args = dict(local=True, geometry=3, weighting=3, r_cut=3.5, **ANGLE_GRID)
    close(mbtr([supercell(crystal, 2)], NACL, **args), np.tile(mbtr([crystal], NACL, **args), (8, 1)), RTOL_ANGLE)


# --- the window of non-zero bins ------------------------------------------------------------------

@pytest.mark.parametrize("normalize", [True, False])
def test_window_of_bins_is_bit_identical_to_every_bin(rng, normalize):
    grids = [(0.0, 6.0, 0.1, 50), (-1.0, 1.0, 0.001, 2001), (0.0, 180.0, 2.0, 37), (0.0, 1.0, 5.0, 11),
             (2.0, 3.0, 1e-4, 2), (-10.0, 190.0, 0.05, 20001)]
    for grid_min, grid_max, sigma, n in grids:
        span = grid_max - grid_min
        mus = np.concatenate([rng.uniform(grid_min - 8 * sigma, grid_max + 8 * sigma, 200),
                              grid_min + np.arange(n)[:: max(1, n // 20)] * span / (n - 1), [grid_min, grid_max]])
        for mu in mus:
            w = float(rng.uniform(-3, 3))
            window = dct.mbtr_gaussian_bins(mu, w, grid_min, grid_max, sigma, n, normalize)
            full = dct.mbtr_gaussian_bins(mu, w, grid_min, grid_max, sigma, n, normalize, every_bin=True)
            assert window.tobytes() == full.tobytes(), (grid_min, grid_max, sigma, n, mu)


def test_window_leaves_a_non_finite_weight_in_every_bin():
    for w in (math.inf, math.nan):
        window = dct.mbtr_gaussian_bins(3.0, w, 0.0, 6.0, 0.1, 50)
        full = dct.mbtr_gaussian_bins(3.0, w, 0.0, 6.0, 0.1, 50, every_bin=True)
        assert window.tobytes() == full.tobytes()


def test_erf_stays_saturated_once_it_reaches_one():
    # The window relies on it: beyond the first argument where erf is exactly 1, it never drops below.
    x = np.linspace(5.0, 30.0, 200001)
    values = np.array([math.erf(v) for v in x])
    first = int(np.argmax(values == 1.0))
    assert values[first] == 1.0 and (values[first:] == 1.0).all()
    assert (np.array([math.erf(-v) for v in x[first:]]) == -1.0).all()


def test_cost_follows_sigma_not_grid_n():
    # A contribution on a very fine grid reaches only its neighbourhood: the rest stays exactly zero.
    values = dct.mbtr_gaussian_bins(0.5, 1.0, 0.0, 1.0, 1e-5, 1_000_001)
    nonzero = np.flatnonzero(values)
    assert 0 < len(nonzero) < 200
    assert values[nonzero].sum() * 1e-6 == pytest.approx(1.0, rel=1e-9)


def test_contribution_on_a_grid_point_and_half_way():
    o = dict(grid_min=0.0, grid_max=1.0, grid_sigma=1e-4, grid_n=11)
    on = dct.mbtr_gaussian_bins(0.3, 1.0, 0.0, 1.0, 1e-4, 11)
    assert on[3] == pytest.approx(1 / grid_dx(dict(o)), rel=1e-12) and on[2] < 1e-12 and on[4] < 1e-12
    half = dct.mbtr_gaussian_bins(0.35, 1.0, 0.0, 1.0, 1e-4, 11)
    assert half[3] == pytest.approx(5.0, rel=1e-9) and half[4] == pytest.approx(5.0, rel=1e-9)


# --- checks in order ------------------------------------------------------------------------------

GOOD = batch(rocksalt_nacl())
# Each row: the call's changes and the error it must raise, in the order the checks run.
MESSAGES = [
    ("pbc", dict(pbc=np.zeros((1, 3), np.int32), grid_n=1), ValueError,
     "^only fully periodic structures are supported$"),
    ("species_duplicate", dict(species=[11, 17, 11], grid_n=1), ValueError, "^species must not contain duplicates$"),
    ("species_missing", dict(species=[11], grid_n=1), ValueError,
     "^batch contains an atomic number outside calculator species$"),
    ("grid_n_one", dict(grid_n=1, species=[11, 17, -4]), ValueError, "^invalid MBTR grid$"),
    ("grid_equal", dict(grid_min=6.0), ValueError, "^invalid MBTR grid$"),
    ("grid_reversed", dict(grid_min=7.0), ValueError, "^invalid MBTR grid$"),
    ("sigma_zero", dict(grid_sigma=0.0), ValueError, "^invalid MBTR grid$"),
    ("sigma_nan", dict(grid_sigma=math.nan), ValueError, "^invalid MBTR grid$"),
    ("grid_min_nan", dict(grid_min=math.nan), ValueError, "^invalid MBTR grid$"),
    ("grid_max_infinite", dict(grid_max=math.inf), ValueError, "^invalid MBTR grid$"),
    ("grid_span_overflows", dict(grid_min=-1e308, grid_max=1e308), ValueError, "^invalid MBTR grid$"),
    ("species_not_positive", dict(species=[11, 17, 0, -2], weighting=3, sharpness=math.nan), ValueError,
     "^species must contain unique positive atomic numbers$"),
    ("exp_scale_nan", dict(scale=math.nan, geometry=3, r_cut=0.0, weighting=1), ValueError,
     "^invalid MBTR weighting parameters$"),
    ("exp_threshold_infinite", dict(threshold=math.inf), ValueError, "^invalid MBTR weighting parameters$"),
    ("inverse_square_r_cut_nan", dict(weighting=2, r_cut=math.nan), ValueError,
     "^invalid MBTR weighting parameters$"),
    ("smooth_sharpness_infinite", dict(weighting=3, sharpness=-math.inf), ValueError,
     "^invalid MBTR weighting parameters$"),
    ("smooth_r_cut_infinite", dict(weighting=3, r_cut=math.inf), ValueError, "^invalid MBTR weighting parameters$"),
    ("angles_reaching_grid_max_unity", dict(geometry=3, weighting=0, r_cut=0.0, grid_max=180.0), ValueError,
     "^invalid MBTR grid$"),
    ("angles_reaching_grid_max_unknown_weighting", dict(geometry=4, weighting=9, r_cut=-1.0), ValueError,
     "^invalid MBTR grid$"),
    ("inverse_distance_reaching_grid_max", dict(geometry=2, weighting=1, scale=0.0, r_cut=0.0), ValueError,
     "^invalid MBTR grid$"),
    ("angles_reaching_grid_max_negative_threshold", dict(geometry=3, weighting=1, threshold=-1.0, r_cut=0.0),
     ValueError, "^invalid MBTR grid$"),
    ("threshold_zero", dict(threshold=0.0), ValueError, "^neighbor cutoff must be finite and positive$"),
    ("grid_max_as_cutoff_not_positive", dict(weighting=0, r_cut=0.0, grid_min=-2.0, grid_max=-1.0), ValueError,
     "^neighbor cutoff must be finite and positive$"),
    ("grid_n_negative", dict(grid_n=-5), ValueError, "negative dimensions"),
    ("width_overflow", dict(species=list(range(1, 3001)), geometry=3, grid_n=2**31 - 1), ValueError,
     "^invalid MBTR grid$"),
]


@pytest.mark.parametrize("changes,kind,message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_refusals_in_check_order(changes, kind, message):
    numbers, positions, cells, pbc, offsets = GOOD
    args = dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets, species=NACL)
    args.update(changes)
    with pytest.raises(kind, match=message):
        dc.compute_mbtr(**args)


def test_empty_species_is_refused_only_for_a_batch_without_atoms():
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)[None] * 5, np.ones((1, 3), np.int32),
             np.zeros(2, np.int64))
    with pytest.raises(ValueError, match="^species must not be empty$"):
        dc.compute_mbtr(*empty, species=[])
    assert dc.compute_mbtr(*empty, species=[11], geometry=3).shape == (1, 50)


def test_geometry_one_and_zero_may_reach_grid_max():
    assert mbtr([rocksalt_nacl()], NACL, weighting=0, r_cut=0.0).any()
    out = mbtr([rocksalt_nacl()], NACL, geometry=0, weighting=0, r_cut=0.0, grid_max=40.0)
    assert out.shape == (1, 100) and out.any()


def test_empty_structure_in_a_batch_gives_a_zero_row():
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    out = mbtr([rocksalt_nacl(), empty, rocksalt_nacl()], NACL, normalization=1)
    assert not out[1].any()
    np.testing.assert_array_equal(out[0], out[2])


# --- rows that are not finite --------------------------------------------------------------------

NOT_FINITE = [
    # g(0) = 1 - 1 - 0 * 0^-1 is not a number, and g(0) multiplies the weight of every pair.
    ("smooth_sharpness_minus_one", dict(weighting=3, r_cut=2.5, sharpness=-1.0)),
    ("smooth_sharpness_minus_half_local", dict(weighting=3, r_cut=2.5, sharpness=-0.5, local=True)),
    # exp(1000 r) overflows.
    ("exp_negative_scale", dict(weighting=1, scale=-1000.0, r_cut=2.5)),
    ("exp_negative_scale_k3_local", dict(geometry=3, weighting=1, scale=-300.0, r_cut=3.5, local=True)),
    # sigma sqrt(2 pi), the height of a Gaussian of unit height relative to unit area, overflows.
    ("unit_height_overflows", dict(grid_sigma=1e308, normalize_gaussians=False)),
    ("unit_height_overflows_k1", dict(geometry=0, grid_sigma=1e308, normalize_gaussians=False)),
]


@pytest.mark.parametrize("changes", [c[1] for c in NOT_FINITE], ids=[c[0] for c in NOT_FINITE])
def test_rows_that_are_not_finite_are_refused(changes):
    with pytest.raises(ValueError, match="^MBTR features are not finite$"):
        mbtr([ho_pair()], [1, 8], **changes)


def test_the_same_options_with_finite_rows_are_computed():
    # sharpness 0: g(0) = 0 makes every weight 0, and nothing is binned.
    zero = mbtr([ho_pair()], [1, 8], weighting=3, r_cut=2.5, sharpness=0.0)
    assert zero.shape == (1, 150) and not zero.any() and not np.signbit(zero).any()
    # A negative scale whose weights stay finite: pairs up to r_cut, each with exp(0.2 r).
    o = options(weighting=1, scale=-0.2, r_cut=3.5)
    close(mbtr([ho_pair()], [1, 8], **o), reference_rows(ho_pair(), [1, 8], 3.5, **o))


def test_a_cancel_wins_over_a_row_that_is_not_finite():
    bad = dict(weighting=3, r_cut=2.5, sharpness=-1.0)
    control = cancelling_control(completed=1)  # seen as the second structure starts
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        mbtr([ho_pair(), ho_pair()], [1, 8], control=control, **bad)
    # After the last structure the flag is not looked at: the rows are refused.
    control = cancelling_control(completed=2)
    with pytest.raises(ValueError, match="^MBTR features are not finite$"):
        mbtr([ho_pair(), ho_pair()], [1, 8], control=control, **bad)
    assert control.cancelled()


# --- control --------------------------------------------------------------------------------------

def test_control_counts_structures_and_a_cancelled_control_is_left_untouched():
    control = dc.ComputeControl()
    mbtr([rocksalt_nacl(), triclinic()], [1, 6, 8, 11, 17], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)
    control.reset(9)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        mbtr([rocksalt_nacl()], NACL, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 9)


@pytest.mark.parametrize("geometry,local", [(0, False), (1, False), (3, True)])
@pytest.mark.parametrize("cancel_after", [1, 4])
def test_cancel_lands_at_the_start_of_the_next_structure(geometry, local, cancel_after):
    control = dc.ComputeControl()
    dct.set_cancel_point(control, completed=cancel_after)
    with pytest.raises(dc.CancelledError):
        mbtr([rocksalt_nacl()] * 6, NACL, geometry=geometry, local=local, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (cancel_after, 6, True)


def test_cancel_during_the_last_structure_is_not_looked_at():
    control = dc.ComputeControl()
    dct.set_cancel_point(control, completed=3)
    out = mbtr([rocksalt_nacl()] * 3, NACL, control=control)
    assert out.shape == (3, 150) and control.cancelled() and control.completed() == 3
    np.testing.assert_array_equal(out, mbtr([rocksalt_nacl()] * 3, NACL))


def test_cancel_seen_by_the_neighbour_search_ends_the_call():
    control = dc.ComputeControl()
    dct.set_cancel_point(control, reading=2)
    with pytest.raises(dc.CancelledError):
        mbtr([rocksalt_nacl()] * 3, NACL, control=control)
    assert control.completed() == 0


def many_atoms(n, edge=200.0, z=8):
    positions = np.random.default_rng(42).random((n, 3)) * edge
    return Structure(np.full(n, z, np.int32), positions, np.eye(3) * edge)


# One structure whose work is long: many contributions, each over a wide window of bins.
ANGLES_0_180 = dict(grid_min=0.0, grid_max=180.0, grid_n=100, grid_sigma=2.0)
LONG = [
    ("k1", lambda: many_atoms(20_000), dict(geometry=0, grid_max=10.0, grid_sigma=5.0, grid_n=400)),
    ("k2", lambda: lone_atom(0.6), dict(grid_sigma=0.5, grid_n=200)),
    ("k2_local", lambda: lone_atom(0.6), dict(grid_sigma=0.5, grid_n=200, local=True)),
    ("k3", lambda: lone_atom(1.1), dict(geometry=3, r_cut=5.0, **ANGLES_0_180)),
    ("k3_local", lambda: lone_atom(1.3), dict(geometry=3, r_cut=5.0, local=True, **ANGLES_0_180)),
]


@pytest.mark.parametrize("make,changes", [c[1:] for c in LONG], ids=[c[0] for c in LONG])
def test_a_cancel_inside_one_long_structure_ends_the_call(make, changes):
    structure = make()

    def run(control):
        return mbtr([structure], [8], control=control, **changes)

    assert_cancel_inside_one_structure_ends_the_call(run)
