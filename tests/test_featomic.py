"""Featomic-compatible functions: atomic composition, sorted distances, the exported neighbour
list, the spherical expansion with its radial and power spectra, and the expansion by pair."""

import math
import threading

import numpy as np
import pytest

import _descriptor_cpp as d
import _descriptor_cpp_testing as T
from conftest import (
    Structure,
    batch,
    brute_force_pairs,
    cancelling_control,
    diamond_si,
    fcc_cu,
    flag_readings,
    random_alloy,
    rocksalt_nacl,
    rotated,
    rotation_matrix,
    supercell,
    triclinic,
)
from featomic_helpers import reference_pair_coefficients, reference_spherical_expansion

# Tolerances of this module.
EXACT_ATOL = 1e-12  # the same sums in another order (invariances, sum rules)
QUAD_ATOL = 1e-9  # against quadrature references

INVALID = "invalid Featomic descriptor parameters"


def cubic(numbers, positions, a):
    return Structure(np.asarray(numbers, np.int32), np.asarray(positions, float).reshape(-1, 3), np.eye(3) * a)


def water(a=12.0):
    # H, O, H
    return cubic([1, 8, 1], [[0.76, 0.59, 0.0], [0.0, 0.0, 0.0], [-0.76, 0.59, 0.0]], a)


def spherical(structures, species, **kw):
    return d.compute_featomic_spherical(*batch(*structures), species=species, **kw)


def species_of(structure):
    return sorted(set(int(z) for z in structure.numbers))


def si_batch(offsets=None, singular=False):
    """Diamond Si as one batch, optionally with other offsets (cells repeated to match) or a zero cell."""
    numbers, positions, cells, pbc, good = batch(diamond_si())
    if offsets is not None:
        good = np.asarray(offsets, np.int64)
        cells = np.repeat(cells, len(good) - 1, axis=0)
        pbc = np.repeat(pbc, len(good) - 1, axis=0)
    if singular:
        cells = np.zeros_like(cells)
    return numbers, positions, cells, pbc, good


# --- atomic composition ---------------------------------------------------------------------------


def test_composition_of_water():
    b = batch(water())
    np.testing.assert_array_equal(d.compute_featomic_atomic_composition(*b, species=[8, 1]), [[1.0, 2.0]])
    per_atom = d.compute_featomic_atomic_composition(*b, species=[8, 1], per_system=False)
    np.testing.assert_array_equal(per_atom, [[0, 1], [1, 0], [0, 1]])


def test_composition_per_system_sums_the_atom_rows():
    structures = [rocksalt_nacl(), random_alloy(), diamond_si()]
    species = [11, 13, 14, 17, 26, 28, 29]
    b = batch(*structures)
    per_system = d.compute_featomic_atomic_composition(*b, species=species)
    per_atom = d.compute_featomic_atomic_composition(*b, species=species, per_system=False)
    offsets = b[4]
    for s in range(len(structures)):
        np.testing.assert_array_equal(per_system[s], per_atom[offsets[s] : offsets[s + 1]].sum(axis=0))
        counts = [np.count_nonzero(structures[s].numbers == z) for z in species]
        np.testing.assert_array_equal(per_system[s], counts)


@pytest.mark.parametrize("per_system", [True, False], ids=["per-system", "per-atom"])
def test_composition_of_an_empty_batch(per_system):
    control = d.ComputeControl()
    control.reset(9)
    out = d.compute_featomic_atomic_composition(*batch(), species=[1, 8], per_system=per_system, control=control)
    assert out.shape == (0, 2)
    assert control.total() == 0


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(dict(offsets=[0, 3]), "offsets do not describe the flattened arrays", id="invariant"),
        pytest.param(dict(species=[14, 14]), "species must not contain duplicates", id="duplicates"),
        pytest.param(dict(species=[]), "batch contains an atomic number outside calculator species", id="empty"),
        pytest.param(dict(species=[8]), "batch contains an atomic number outside calculator species", id="outside"),
        pytest.param(dict(numbers=0), "atomic numbers must be positive", id="zero-number"),
    ],
)
def test_composition_messages(args, message):
    numbers, positions, cells, pbc, offsets = si_batch(args.get("offsets"))
    if "numbers" in args:
        numbers = numbers.copy()
        numbers[3] = args["numbers"]
    species = args.get("species", [14])
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species=species)


def test_composition_counts_progress():
    control = d.ComputeControl()
    d.compute_featomic_atomic_composition(*batch(water(), water()), species=[1, 8], control=control)
    assert (control.completed(), control.total()) == (2, 2)


# --- sorted distances -------------------------------------------------------------------------------


def test_sorted_distances_pad_with_cutoff_or_zero():
    # An H atom with two O neighbours: (d1, d2, cutoff) in the O block, the C block stays 0.
    s = cubic([1, 8, 8], [[0, 0, 0], [1.0, 0, 0], [0, 1.5, 0]], 20.0)
    out = d.compute_featomic_sorted_distances(*batch(s), species=[1, 8, 6], cutoff=4.0, max_neighbors=3)
    np.testing.assert_allclose(out[0], [0, 0, 0, 1.0, 1.5, 4.0, 0, 0, 0], atol=EXACT_ATOL)
    # Each O sees the H and the other O.
    np.testing.assert_allclose(out[1], [1.0, 4.0, 4.0, math.hypot(1.0, 1.5), 4.0, 4.0, 0, 0, 0], atol=EXACT_ATOL)


def test_sorted_distances_count_periodic_self_images():
    s = cubic([29], [[0.3, 0.2, 0.1]], 3.0)
    out = d.compute_featomic_sorted_distances(*batch(s), species=[29], cutoff=3.5, max_neighbors=8)
    np.testing.assert_allclose(out, [[3.0] * 6 + [3.5, 3.5]], atol=EXACT_ATOL)


def test_sorted_distances_of_a_lonely_atom_stay_zero():
    s = cubic([29], [[0, 0, 0]], 10.0)
    for separate in (True, False):
        out = d.compute_featomic_sorted_distances(
            *batch(s), species=[29], cutoff=4.0, max_neighbors=3, separate_neighbor_types=separate
        )
        np.testing.assert_array_equal(out, np.zeros((1, 3)))


@pytest.mark.parametrize("separate", [True, False], ids=["per-species", "joined"])
@pytest.mark.parametrize("max_neighbors", [1, 5, 40])
def test_sorted_distances_equal_the_sorted_neighbor_list(separate, max_neighbors):
    structures = [rocksalt_nacl(), triclinic()]
    species = [1, 6, 8, 11, 17]
    cutoff = 4.3
    b = batch(*structures)
    out = d.compute_featomic_sorted_distances(
        *b, species=species, cutoff=cutoff, max_neighbors=max_neighbors, separate_neighbor_types=separate
    )
    numbers = b[0]
    width = max_neighbors * len(species) if separate else max_neighbors
    assert out.shape == (len(numbers), width)
    for s, structure in enumerate(structures):
        start = b[4][s]
        pairs = brute_force_pairs(structure, cutoff)
        for i in range(len(structure)):
            groups = [[] for _ in species] if separate else [[]]
            for (a, j, shift), v in pairs.items():
                if a != i or (j == i and shift == (0, 0, 0)):
                    continue
                groups[species.index(int(structure.numbers[j])) if separate else 0].append(np.linalg.norm(v))
            expected = []
            for g in groups:
                g = sorted(g)[:max_neighbors]
                pad = cutoff if g else 0.0
                expected += g + [pad] * (max_neighbors - len(g))
            np.testing.assert_allclose(out[start + i], expected, atol=EXACT_ATOL)


def test_sorted_distances_equal_the_exported_neighbor_list_distances():
    structures = [triclinic(), random_alloy(n_cells=1)]
    species = [1, 6, 8, 13, 26, 28, 29]
    b = batch(*structures)
    cutoff, max_neighbors = 3.9, 60
    out = d.compute_featomic_sorted_distances(*b, species=species, cutoff=cutoff, max_neighbors=max_neighbors,
                                              separate_neighbor_types=False)
    pairs, _ = d.compute_featomic_neighbor_list(*b, cutoff=cutoff)
    for i in range(len(b[0])):
        distances = np.sort(pairs[pairs[:, 0] == i, 8])
        assert len(distances) < max_neighbors
        np.testing.assert_array_equal(out[i, : len(distances)], distances)
        assert np.all(out[i, len(distances) :] == (cutoff if len(distances) else 0.0))


@pytest.mark.parametrize("num_threads", [1, 0, 8, -2])
def test_num_threads_changes_nothing(num_threads):
    b = batch(rocksalt_nacl(), triclinic())
    species = [1, 6, 8, 11, 17]
    reference = dict(
        distances=d.compute_featomic_sorted_distances(*b, species=species, cutoff=4.0, max_neighbors=6),
        expansion=d.compute_featomic_spherical(*b, species=species, max_radial=3, max_angular=3),
        by_pair=d.compute_featomic_spherical_by_pair(*b, species=species, max_radial=3, max_angular=3)[0],
    )
    got = dict(
        distances=d.compute_featomic_sorted_distances(*b, species=species, cutoff=4.0, max_neighbors=6,
                                                      num_threads=num_threads),
        expansion=d.compute_featomic_spherical(*b, species=species, max_radial=3, max_angular=3,
                                               num_threads=num_threads),
        by_pair=d.compute_featomic_spherical_by_pair(*b, species=species, max_radial=3, max_angular=3,
                                                     num_threads=num_threads)[0],
    )
    for key in reference:
        np.testing.assert_array_equal(got[key], reference[key])


def test_sorted_distances_of_an_empty_batch():
    control = d.ComputeControl()
    control.reset(4)
    out = d.compute_featomic_sorted_distances(*batch(), species=[1, 2], cutoff=3.0, max_neighbors=4, control=control)
    assert out.shape == (0, 8)
    assert control.total() == 0


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(dict(offsets=[0, 9, 8], cutoff=-1.0), "offsets must be monotonic", id="invariant-before-options"),
        pytest.param(dict(cutoff=0.0), INVALID, id="zero-cutoff"),
        pytest.param(dict(cutoff=math.nan), INVALID, id="nan-cutoff"),
        pytest.param(dict(cutoff=math.inf, max_neighbors=0), INVALID, id="options-before-max-neighbors"),
        pytest.param(dict(species=[14, 14], max_neighbors=0), "species must not contain duplicates", id="species-first"),
        pytest.param(dict(species=[8]), "batch contains an atomic number outside calculator species", id="outside"),
        pytest.param(dict(max_neighbors=0), "max_neighbors must be positive", id="zero-neighbors"),
        pytest.param(dict(max_neighbors=-3), "max_neighbors must be positive", id="negative-neighbors"),
        pytest.param(dict(singular=True), "cell matrix is singular", id="singular-cell"),
    ],
)
def test_sorted_distances_messages(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_featomic_sorted_distances(
            *si_batch(args.get("offsets"), args.get("singular", False)),
            species=args.get("species", [14]),
            cutoff=args.get("cutoff", 3.0),
            max_neighbors=args.get("max_neighbors", 4),
        )


# --- exported neighbour list --------------------------------------------------------------------------


def test_neighbor_list_of_one_atom_in_a_small_cube():
    s = cubic([29], [[0, 0, 0]], 3.0)
    pairs, offsets = d.compute_featomic_neighbor_list(*batch(s), cutoff=3.5)
    assert pairs.shape == (6, 9)
    np.testing.assert_array_equal(offsets, [0, 6])
    shifts = {tuple(int(x) for x in row[2:5]) for row in pairs}
    assert shifts == {(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)}
    np.testing.assert_allclose(pairs[:, 5:8], 3.0 * pairs[:, 2:5], atol=EXACT_ATOL)
    np.testing.assert_allclose(pairs[:, 8], 3.0)
    half, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=3.5, full_neighbor_list=False)
    np.testing.assert_array_equal(half, pairs)
    with_self, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=3.5, self_pairs=True)
    assert with_self.shape == (7, 9)
    zero = np.flatnonzero(~with_self.any(axis=1))
    assert len(zero) == 1
    np.testing.assert_array_equal(np.delete(with_self, zero[0], axis=0), pairs)


def test_half_neighbor_list_keeps_the_lower_index():
    s = cubic([1, 1], [[0, 0, 0], [1.0, 0, 0]], 10.0)
    full, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=2.0)
    half, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=2.0, full_neighbor_list=False)
    assert [tuple(r[:2]) for r in full] == [(0, 1), (1, 0)]
    assert [tuple(r[:2]) for r in half] == [(0, 1)]


def test_neighbor_list_offsets_and_global_indices():
    chain = cubic([6, 6, 6], [[0, 0, 0], [1, 0, 0], [2, 0, 0]], 10.0)
    lonely = cubic([6], [[0, 0, 0]], 10.0)
    pairs, offsets = d.compute_featomic_neighbor_list(*batch(chain, lonely, chain), cutoff=1.5)
    np.testing.assert_array_equal(offsets, [0, 4, 4, 8])
    np.testing.assert_array_equal(pairs[4:, :2], pairs[:4, :2] + 4)
    np.testing.assert_array_equal(pairs[4:, 2:], pairs[:4, 2:])


@pytest.mark.parametrize("full", [True, False], ids=["full", "half"])
@pytest.mark.parametrize("self_pairs", [True, False], ids=["self", "no-self"])
def test_neighbor_list_matches_brute_force(full, self_pairs):
    s = triclinic()
    cutoff = 3.7
    pairs, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=cutoff, full_neighbor_list=full, self_pairs=self_pairs)
    got = {}
    for row in pairs:
        key = (int(row[0]), int(row[1]), tuple(int(x) for x in row[2:5]))
        assert key not in got
        got[key] = row[5:]
    expected = {}
    for (i, j, shift), v in brute_force_pairs(s, cutoff).items():
        if not self_pairs and i == j and shift == (0, 0, 0):
            continue
        if not full and j < i:
            continue
        expected[(i, j, shift)] = v
    assert set(got) == set(expected)
    for key, v in expected.items():
        np.testing.assert_allclose(got[key][:3], v, atol=EXACT_ATOL)
        assert got[key][3] == pytest.approx(np.linalg.norm(v), abs=EXACT_ATOL)


def test_half_neighbor_list_keeps_both_directions_of_self_images():
    s = cubic([29], [[0, 0, 0]], 3.0)
    half, _ = d.compute_featomic_neighbor_list(*batch(s), cutoff=3.5, full_neighbor_list=False)
    shifts = {tuple(int(x) for x in row[2:5]) for row in half}
    assert (1, 0, 0) in shifts and (-1, 0, 0) in shifts


def test_neighbor_list_of_an_empty_batch():
    pairs, offsets = d.compute_featomic_neighbor_list(*batch(), cutoff=2.0)
    assert pairs.shape == (0, 9)
    np.testing.assert_array_equal(offsets, [0])
    assert offsets.dtype == np.int64


@pytest.mark.parametrize(
    "cutoff, offsets, message",
    [
        pytest.param(-1.0, [0, 3], "offsets do not describe the flattened arrays", id="invariant-first"),
        pytest.param(0.0, None, "neighbor cutoff must be finite and positive", id="zero"),
        pytest.param(math.inf, None, "neighbor cutoff must be finite and positive", id="inf"),
        pytest.param(math.nan, None, "neighbor cutoff must be finite and positive", id="nan"),
    ],
)
def test_neighbor_list_messages(cutoff, offsets, message):
    control = d.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_featomic_neighbor_list(*si_batch(offsets), cutoff=cutoff, control=control)
    assert control.total() == 7  # refused before the reset


# --- spherical expansion, radial spectrum, power spectrum ----------------------------------------------


def test_expansion_of_a_dimer_matches_brute_force_quadrature():
    # Distance 2.7 lies in the cosine part of the cut-off (cutoff 3.0, W 0.5).
    s = cubic([1, 8], [[1.0, 1.2, 0.9], [2.9, 2.6, 2.2]], 9.0)
    assert 2.5 < np.linalg.norm(s.positions[1] - s.positions[0]) < 3.0
    params = dict(cutoff=3.0, density_width=0.35, max_radial=4, max_angular=3)
    got = spherical([s], [1, 8], **params)
    ref = reference_spherical_expansion(s, [1, 8], 3.0, 0.35, 4, 3)
    np.testing.assert_allclose(got, ref, rtol=0, atol=QUAD_ATOL * np.abs(ref).max())


def test_expansion_with_self_images_matches_brute_force_quadrature():
    s = Structure(np.array([6, 1], np.int32), np.array([[0.1, 0.2, 0.3], [1.3, 0.4, 0.9]]),
                  np.array([[2.6, 0.0, 0.0], [0.7, 2.4, 0.0], [0.3, -0.5, 2.9]]))
    got = spherical([s], [1, 6], cutoff=3.2, density_width=0.4, max_radial=3, max_angular=2)
    ref = reference_spherical_expansion(s, [1, 6], 3.2, 0.4, 3, 2)
    np.testing.assert_allclose(got, ref, rtol=0, atol=QUAD_ATOL * np.abs(ref).max())


def test_row_layout_for_hydrogen_and_oxygen():
    # max_radial 0, max_angular 0: width 4, H rows (c_H, c_O, 0, 0), O rows (0, 0, c_H, c_O).
    s = water()
    out = spherical([s], [1, 8], max_radial=0, max_angular=0, cutoff=3.0)
    assert out.shape == (3, 4)
    for i, row in enumerate(out):
        centre = 0 if s.numbers[i] == 1 else 1
        assert np.all(row[2 * (1 - centre) : 2 * (1 - centre) + 2] == 0.0)
        for w, z in enumerate([1, 8]):
            expected = sum(
                reference_pair_coefficients(s.positions[j] - s.positions[i], 3.0, 0.3, 0, 0)[0, 0]
                for j in range(3)
                if s.numbers[j] == z
            )
            assert row[2 * centre + w] == pytest.approx(expected, abs=QUAD_ATOL)


def test_lonely_centre_has_only_its_own_l0_block():
    s = cubic([8], [[0, 0, 0]], 20.0)
    out = spherical([s], [1, 8], max_radial=3, max_angular=2, cutoff=4.0)
    r1, l1 = 4, 3
    block = out[0].reshape(2, 2, l1 * l1, r1)  # centre species, neighbour species, (l, m), n
    assert np.all(block[0] == 0) and np.all(block[1, 0] == 0)
    assert np.all(block[1, 1, 1:] == 0)
    assert np.all(block[1, 1, 0] != 0)


@pytest.mark.parametrize(
    "kind, width",
    [
        pytest.param(0, 2 * 2 * 4 * 9, id="expansion"),
        pytest.param(1, 2 * 2 * 4 * 9, id="kind-1"),
        pytest.param(2, 2 * 2 * 4, id="radial"),
        pytest.param(3, 2 * 3 * 16 * 3, id="power"),
        pytest.param(7, 2 * 2 * 4 * 9, id="unknown"),
    ],
)
def test_row_widths(kind, width):
    out = spherical([rocksalt_nacl()], [11, 17], max_radial=3, max_angular=2, kind=kind)
    assert out.shape == (8, width)


@pytest.mark.parametrize("kind", [1, 5, -1])
def test_other_kinds_behave_as_the_expansion(kind):
    s = random_alloy(n_cells=1)
    species = species_of(s)
    np.testing.assert_array_equal(spherical([s], species, kind=kind), spherical([s], species, kind=0))


def test_radial_spectrum_is_the_l0_part_of_the_expansion():
    s = random_alloy(n_cells=1)
    species = [13, 26, 28, 29]
    n, r1, l1 = 4, 5, 4
    full = spherical([s], species, max_radial=4, max_angular=3).reshape(-1, n, n, l1 * l1, r1)
    radial = spherical([s], species, max_radial=4, max_angular=3, kind=2)
    np.testing.assert_array_equal(radial, full[:, :, :, 0, :].reshape(len(s), -1))


def power_from_expansion(c, n_species, r1, l1):
    """Power spectrum rows from kind 0 rows by the invariant products, in numpy."""
    rows = []
    for row in c:
        blocks = row.reshape(n_species, n_species, l1 * l1, r1)
        out = np.zeros((n_species, n_species * (n_species + 1) // 2, l1, r1, r1))
        for s in range(n_species):
            p = 0
            for w1 in range(n_species):
                for w2 in range(w1, n_species):
                    f = 1.0 if w1 == w2 else math.sqrt(2)
                    for l in range(l1):
                        a = blocks[s, w1, l * l : (l + 1) ** 2]
                        b = blocks[s, w2, l * l : (l + 1) ** 2]
                        out[s, p, l] = (a.T @ b) * (-1) ** l / math.sqrt(2 * l + 1) * f
                    p += 1
        rows.append(out.ravel())
    return np.array(rows)


# Rocksalt sites are inversion centres, where every odd-l coefficient vanishes;
# the triclinic cell has no symmetry, so its odd l carry the sign (-1)^l.
POWER_CASES = {"rocksalt_nacl": (rocksalt_nacl, [11, 17]), "triclinic": (triclinic, [1, 6, 8])}


@pytest.mark.parametrize("name", sorted(POWER_CASES))
def test_power_spectrum_is_the_product_of_expansion_coefficients(name):
    build, species = POWER_CASES[name]
    s = build()
    c = spherical([s], species, max_radial=3, max_angular=3)
    ps = spherical([s], species, max_radial=3, max_angular=3, kind=3)
    np.testing.assert_allclose(ps, power_from_expansion(c, len(species), 4, 4), atol=EXACT_ATOL)


def test_single_species_power_spectrum_symmetry_and_signs():
    s = diamond_si()
    r1, l1 = 5, 4
    ps = spherical([s], [14], max_radial=4, max_angular=3, kind=3)
    assert ps.shape == (8, r1 * r1 * l1)
    blocks = ps.reshape(8, l1, r1, r1)
    np.testing.assert_allclose(blocks, np.swapaxes(blocks, 2, 3), atol=EXACT_ATOL)
    diag = np.diagonal(blocks, axis1=2, axis2=3)
    assert np.all(diag[:, 0] > 0)
    assert np.all(diag[:, 1] <= 0) and np.all(diag[:, 3] <= 0)  # odd l carry -1/sqrt(2l+1)
    assert np.any(diag[:, 3] < 0)


def test_power_spectrum_odd_l_diagonal_is_negative_without_symmetry():
    # No site of the triclinic cell is an inversion centre: the l = 1 and l = 3
    # coefficients do not vanish, and p(c, c, l) = (-1)^l |c_l|^2 / sqrt(2l + 1).
    s, species = triclinic(), [1, 6, 8]
    n_species, r1, l1 = 3, 4, 4
    ps = spherical([s], species, max_radial=3, max_angular=3, kind=3)
    blocks = ps.reshape(len(s), n_species, n_species * (n_species + 1) // 2, l1, r1, r1)
    same = [p for p, (w1, w2) in enumerate((a, b) for a in range(n_species) for b in range(a, n_species)) if w1 == w2]
    diag = np.diagonal(blocks[:, :, same], axis1=4, axis2=5)  # (atom, centre block, pair, l, n)
    scale = np.abs(diag).max()
    for l in range(l1):
        if l % 2:
            assert np.all(diag[:, :, :, l] <= 0)
            assert diag[:, :, :, l].min() < -1e-6 * scale
        else:
            assert np.all(diag[:, :, :, l] >= 0)


# --- invariances ----------------------------------------------------------------------------------------

INVARIANCE_CASES = {
    "diamond_si": (diamond_si, [14]),
    "rocksalt_nacl": (rocksalt_nacl, [11, 17]),
    "triclinic": (triclinic, [1, 6, 8]),
    "alloy": (lambda: random_alloy(n_cells=1), [13, 26, 28, 29]),
}
PARAMS = dict(cutoff=4.5, max_radial=4, max_angular=4)


@pytest.fixture(params=sorted(INVARIANCE_CASES))
def case(request):
    make, species = INVARIANCE_CASES[request.param]
    return make(), species


@pytest.mark.parametrize("kind", [2, 3], ids=["radial", "power"])
def test_spectra_are_rotation_invariant(case, kind):
    s, species = case
    base = spherical([s], species, kind=kind, **PARAMS)
    for seed in (1, 2):
        turned = spherical([rotated(s, rotation_matrix(seed))], species, kind=kind, **PARAMS)
        np.testing.assert_allclose(turned, base, atol=EXACT_ATOL)


def test_expansion_l1_block_rotates_as_a_vector():
    # The real Y_1^(-1), Y_1^0, Y_1^1 are proportional to y, z, x, so the l = 1 coefficients
    # of every (species, n) turn with the rotation matrix.
    s, species = triclinic(), [1, 6, 8]
    q = rotation_matrix(4)
    n, r1, l1 = 3, 5, 5
    base = spherical([s], species, **PARAMS).reshape(len(s), n, n, l1 * l1, r1)
    turned = spherical([rotated(s, q)], species, **PARAMS).reshape(len(s), n, n, l1 * l1, r1)
    order = [2, 0, 1]  # (x, y, z) from (m = -1, 0, 1) = (y, z, x)
    vec = base[:, :, :, 1:4, :][:, :, :, order, :]
    vec_turned = turned[:, :, :, 1:4, :][:, :, :, order, :]
    np.testing.assert_allclose(np.einsum("ij,...jn->...in", q, vec), vec_turned, atol=EXACT_ATOL)


@pytest.mark.parametrize("kind", [0, 3], ids=["expansion", "power"])
def test_translation_and_wrapping_change_nothing(case, kind, rng):
    s, species = case
    base = spherical([s], species, kind=kind, **PARAMS)
    moved = s.copy()
    moved.positions = moved.positions + rng.normal(size=3) * 3.0
    np.testing.assert_allclose(spherical([moved], species, kind=kind, **PARAMS), base, atol=EXACT_ATOL)
    wrapped = s.copy()
    wrapped.positions[0] += np.array([1, -2, 1]) @ s.cell
    np.testing.assert_allclose(spherical([wrapped], species, kind=kind, **PARAMS), base, atol=EXACT_ATOL)


def test_permutation_permutes_rows(case, rng):
    s, species = case
    base = spherical([s], species, **PARAMS)
    perm = rng.permutation(len(s))
    shuffled = Structure(s.numbers[perm], s.positions[perm], s.cell)
    np.testing.assert_allclose(spherical([shuffled], species, **PARAMS), base[perm], atol=EXACT_ATOL)


def test_other_cell_vectors_of_the_same_lattice(case):
    s, species = case
    base = spherical([s], species, kind=0, **PARAMS)
    m = np.array([[1, 1, 0], [0, 1, 0], [1, 1, 1]])  # determinant 1
    other = Structure(s.numbers, s.positions, m @ s.cell)
    np.testing.assert_allclose(spherical([other], species, kind=0, **PARAMS), base, atol=EXACT_ATOL)


@pytest.mark.parametrize("kind", [0, 2, 3], ids=["expansion", "radial", "power"])
def test_supercell_repeats_the_rows(case, kind):
    s, species = case
    base = spherical([s], species, kind=kind, **PARAMS)
    big = spherical([supercell(s, 2)], species, kind=kind, **PARAMS)
    np.testing.assert_allclose(big, np.tile(base, (8, 1)), atol=EXACT_ATOL)


def test_batch_rows_equal_single_structure_rows():
    structures = [diamond_si(), rocksalt_nacl(), triclinic(), fcc_cu()]
    species = [1, 6, 8, 11, 14, 17, 29]
    together = spherical(structures, species, kind=3, max_radial=2, max_angular=2)
    apart = np.concatenate([spherical([s], species, kind=3, max_radial=2, max_angular=2) for s in structures])
    np.testing.assert_allclose(together, apart, atol=EXACT_ATOL)


# --- options, caches, messages ----------------------------------------------------------------------------


def test_radial_radius_and_exponent_do_not_touch_the_direct_kinds():
    s, species = rocksalt_nacl(), [11, 17]
    base = spherical([s], species)
    for kw in (dict(radial_radius=0.0), dict(radial_radius=-4.0), dict(radial_radius=math.nan),
               dict(radial_radius=2.0), dict(exponent=50), dict(k_cutoff=0.1)):
        np.testing.assert_array_equal(spherical([s], species, **kw), base)


def test_density_width_changes_the_rows_but_not_the_basis_cache():
    b = batch(rocksalt_nacl())
    a, key = T.featomic_spherical_cache_key(*b, species=[11, 17], cutoff=5.0, density_width=0.3)
    assert key == (True, 6, 4, 5.0, 5)
    c, key = T.featomic_spherical_cache_key(*b, species=[11, 17], cutoff=5.0, density_width=0.5)
    assert key == (True, 6, 4, 5.0, 5)
    assert not np.allclose(a, c)


def test_cache_rebuilt_when_a_key_field_changes():
    b = batch(diamond_si())
    first, _ = T.featomic_spherical_cache_key(*b, species=[14], cutoff=5.0)
    _, key = T.featomic_spherical_cache_key(*b, species=[14], cutoff=6.0)
    assert key == (True, 6, 4, 6.0, 5)
    _, key = T.featomic_spherical_cache_key(*b, species=[14], cutoff=6.0, max_radial=3, max_angular=2, kind=3)
    assert key == (True, 3, 2, 6.0, 3)
    third, key = T.featomic_spherical_cache_key(*b, species=[14], cutoff=5.0)
    assert key == (True, 6, 4, 5.0, 5)
    np.testing.assert_array_equal(first, third)
    np.testing.assert_array_equal(third, spherical([diamond_si()], [14], cutoff=5.0))


def test_failed_basis_build_leaves_the_cache_invalid():
    b = batch(diamond_si())
    T.featomic_spherical_cache_key(*b, species=[14])
    rows, key = T.featomic_spherical_cache_key(*b, species=[14], max_radial=200)
    assert rows is None
    assert key[0] is False and key[4] == 0
    rows, key = T.featomic_spherical_cache_key(*b, species=[14])
    assert key == (True, 6, 4, 6.0, 5)
    np.testing.assert_array_equal(rows, spherical([diamond_si()], [14]))


def test_threads_keep_their_own_caches():
    s, species = rocksalt_nacl(), [11, 17]
    expected = {c: spherical([s], species, cutoff=c) for c in (4.0, 5.0, 6.0)}
    results, errors = {}, []

    def work(c):
        try:
            for _ in range(5):
                results[c] = spherical([s], species, cutoff=c)
                if not np.array_equal(results[c], expected[c]):
                    errors.append(c)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(c,)) for c in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


@pytest.mark.parametrize("kind", [1, 5, -1, 2**31 - 1])
def test_kind_outside_the_table_computes_the_expansion(kind):
    s, species = rocksalt_nacl(), [11, 17]
    np.testing.assert_array_equal(spherical([s], species, kind=kind), spherical([s], species, kind=0))


def test_empty_batch_and_progress():
    control = d.ComputeControl()
    out = d.compute_featomic_spherical(*batch(), species=[1], control=control)
    assert out.shape == (0, 175)
    assert control.total() == 0
    d.compute_featomic_spherical(*batch(diamond_si(), diamond_si(), diamond_si()), species=[14], control=control)
    assert (control.completed(), control.total()) == (3, 3)


SPHERICAL_MESSAGES = [
    pytest.param(dict(cutoff=-1.0, offsets=[0, 3]), INVALID, id="options-before-invariant"),
    pytest.param(dict(species=[], offsets=[0, 3]), "species must not be empty", id="empty-species-before-invariant"),
    pytest.param(dict(density_width=0.0), INVALID, id="zero-width"),
    pytest.param(dict(density_width=math.nan), INVALID, id="nan-width"),
    pytest.param(dict(max_radial=-1), INVALID, id="negative-radial"),
    pytest.param(dict(max_angular=-1), INVALID, id="negative-angular"),
    pytest.param(dict(k_cutoff=math.inf), INVALID, id="infinite-k-cutoff"),
    pytest.param(dict(exponent=0), INVALID, id="exponent-0"),
    pytest.param(dict(exponent=0, kind=3), INVALID, id="exponent-0-power"),
    pytest.param(dict(radial_radius=math.inf), INVALID, id="infinite-radial-radius"),
    pytest.param(dict(max_radial=2**31 - 1, max_angular=2**31 - 1), INVALID, id="width-overflow"),
    pytest.param(dict(max_radial=2**31 - 1, max_angular=2**31 - 1, kind=3), INVALID, id="power-width-overflow"),
    pytest.param(dict(max_radial=2**20, species=list(range(1, 2**14)), kind=3), INVALID, id="species-overflow"),
    pytest.param(dict(offsets=[0, 3]), "offsets do not describe the flattened arrays", id="invariant"),
    pytest.param(dict(offsets=[0, 9, 8]), "offsets must be monotonic", id="monotonic"),
    pytest.param(dict(species=[14, 14]), "species must not contain duplicates", id="duplicates"),
    pytest.param(dict(species=[8]), "batch contains an atomic number outside calculator species", id="outside"),
    pytest.param(dict(singular=True), "cell matrix is singular", id="singular-cell"),
    pytest.param(dict(max_radial=200), "Featomic radial basis is numerically singular", id="basis-too-large"),
]


@pytest.mark.parametrize("args, message", SPHERICAL_MESSAGES)
def test_spherical_messages(args, message):
    args = dict(args)
    b = si_batch(args.pop("offsets", None), args.pop("singular", False))
    species = args.pop("species", [14])
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_featomic_spherical(*b, species=species, **args)


def test_empty_species_refused_even_for_an_empty_batch():
    with pytest.raises(ValueError, match="^species must not be empty$"):
        d.compute_featomic_spherical(*batch(), species=[])


def test_non_finite_position_gives_no_pairs_but_no_failure():
    s = diamond_si()
    s.positions[2, 1] = math.nan
    out = spherical([s], [14], max_radial=2, max_angular=2)
    assert np.isfinite(out[np.arange(8) != 2]).all()


# --- expansion by pair ---------------------------------------------------------------------------------


def test_by_pair_sums_to_the_expansion(case):
    s, species = case
    params = dict(cutoff=4.0, max_radial=3, max_angular=3)
    coefficients, offsets, pairs = d.compute_featomic_spherical_by_pair(*batch(s), species=species, **params)
    r1, l1, n = 4, 4, len(species)
    assert coefficients.shape == (len(pairs), r1 * l1 * l1)
    np.testing.assert_array_equal(offsets, [0, len(pairs)])
    expansion = spherical([s], species, **params).reshape(len(s), n, n, l1 * l1, r1)
    index = {z: k for k, z in enumerate(species)}
    summed = np.zeros_like(expansion)
    for coefficient, row in zip(coefficients, pairs):
        i, j = int(row[0]), int(row[1])
        summed[i, index[s.numbers[i]], index[s.numbers[j]]] += coefficient.reshape(l1 * l1, r1)
    np.testing.assert_allclose(summed, expansion, atol=EXACT_ATOL)


def test_by_pair_rows_equal_the_full_neighbor_list_with_self_pairs():
    structures = [triclinic(), rocksalt_nacl()]
    _, offsets, pairs = d.compute_featomic_spherical_by_pair(*batch(*structures), species=[1, 6, 8, 11, 17], cutoff=3.5)
    listed, listed_offsets = d.compute_featomic_neighbor_list(*batch(*structures), cutoff=3.5, self_pairs=True)
    np.testing.assert_array_equal(pairs, listed)
    np.testing.assert_array_equal(offsets, listed_offsets)


def test_by_pair_coefficients_match_quadrature():
    s = cubic([1, 8], [[1.0, 1.2, 0.9], [2.9, 2.6, 2.2]], 9.0)
    coefficients, _, pairs = d.compute_featomic_spherical_by_pair(
        *batch(s), species=[1, 8], cutoff=3.0, density_width=0.35, max_radial=4, max_angular=3
    )
    for coefficient, row in zip(coefficients, pairs):
        ref = reference_pair_coefficients(row[5:8], 3.0, 0.35, 4, 3).ravel()
        np.testing.assert_allclose(coefficient, ref, rtol=0, atol=QUAD_ATOL * max(np.abs(ref).max(), 1.0))


def test_by_pair_self_pair_with_one_function():
    s = cubic([8], [[0, 0, 0]], 20.0)
    coefficients, _, pairs = d.compute_featomic_spherical_by_pair(*batch(s), species=[8], max_radial=0, max_angular=0)
    assert coefficients.shape == (1, 1)
    r0 = T.gto_radial_integral(1, 0, 6.0, [0.0], 0.3)[0, 0]
    assert coefficients[0, 0] == pytest.approx(r0 / math.sqrt(4 * math.pi), rel=1e-14)
    np.testing.assert_array_equal(pairs, np.zeros((1, 9)))


def test_by_pair_lists_pairs_outside_the_weight():
    # A pair at exactly the cutoff is listed with zero coefficients.
    s = cubic([1, 1], [[0, 0, 0], [2.0, 0, 0]], 30.0)
    coefficients, _, pairs = d.compute_featomic_spherical_by_pair(*batch(s), species=[1], cutoff=2.0)
    far = pairs[:, 8] == 2.0
    assert far.sum() == 2
    assert np.all(coefficients[far] == 0.0)


@pytest.mark.parametrize("species", [[1], []], ids=["species", "no-species"])
def test_by_pair_of_an_empty_batch(species):
    coefficients, offsets, pairs = d.compute_featomic_spherical_by_pair(*batch(), species=species, max_radial=2,
                                                                       max_angular=1)
    assert coefficients.shape == (0, 12)
    assert pairs.shape == (0, 9)
    np.testing.assert_array_equal(offsets, [0])


BY_PAIR_MESSAGES = [
    pytest.param(dict(cutoff=-1.0, offsets=[0, 3]), "offsets do not describe the flattened arrays", id="invariant-first"),
    pytest.param(dict(cutoff=-1.0, species=[14, 14]), INVALID, id="options-before-species"),
    pytest.param(dict(species=[]), "batch contains an atomic number outside calculator species", id="empty-species"),
    pytest.param(dict(species=[14, 14]), "species must not contain duplicates", id="duplicates"),
    pytest.param(dict(max_radial=2**31 - 1, max_angular=2**31 - 1), INVALID, id="record-overflow"),
    pytest.param(dict(singular=True), "cell matrix is singular", id="singular-cell"),
    pytest.param(dict(max_angular=200), "Featomic radial basis is numerically singular", id="basis-too-large"),
]


@pytest.mark.parametrize("args, message", BY_PAIR_MESSAGES)
def test_by_pair_messages(args, message):
    args = dict(args)
    b = si_batch(args.pop("offsets", None), args.pop("singular", False))
    species = args.pop("species", [14])
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_featomic_spherical_by_pair(*b, species=species, **args)


# --- cancellation -----------------------------------------------------------------------------------
# Each cancel lands at a point the computation reaches (see conftest.cancelling_control).

CANCEL_BATCH = 12
CANCELLABLE = {
    "composition": lambda b, c: d.compute_featomic_atomic_composition(*b, species=[14], control=c),
    "composition-per-atom": lambda b, c: d.compute_featomic_atomic_composition(*b, species=[14], per_system=False,
                                                                               control=c),
    "sorted-distances": lambda b, c: d.compute_featomic_sorted_distances(*b, species=[14], cutoff=4.0,
                                                                         max_neighbors=4, control=c),
    "neighbor-list": lambda b, c: d.compute_featomic_neighbor_list(*b, cutoff=3.0, control=c),
    "spherical": lambda b, c: d.compute_featomic_spherical(*b, species=[14], max_radial=2, max_angular=2, control=c),
    "power-spectrum": lambda b, c: d.compute_featomic_spherical(*b, species=[14], max_radial=2, max_angular=2,
                                                                kind=3, control=c),
    "by-pair": lambda b, c: d.compute_featomic_spherical_by_pair(*b, species=[14], max_radial=2, max_angular=2,
                                                                 control=c),
}


def cancel_batch():
    return batch(*[diamond_si()] * CANCEL_BATCH)


def assert_cancelled(run, control):
    with pytest.raises(d.CancelledError, match="^descriptor computation cancelled$"):
        run(cancel_batch(), control)


@pytest.mark.parametrize("function", sorted(CANCELLABLE))
def test_cancel_after_some_structures_stops_the_batch(function):
    run = CANCELLABLE[function]
    control = cancelling_control(completed=5)
    assert_cancelled(run, control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 5, CANCEL_BATCH)


@pytest.mark.parametrize("function", sorted(CANCELLABLE))
def test_cancel_midway_through_the_work_stops_the_batch(function):
    run = CANCELLABLE[function]
    readings = flag_readings(lambda c: run(cancel_batch(), c))
    control = cancelling_control(reading=readings // 2)
    assert_cancelled(run, control)
    assert control.cancelled() and control.total() == CANCEL_BATCH
    assert control.completed() < CANCEL_BATCH


@pytest.mark.parametrize("function", sorted(CANCELLABLE))
def test_cancel_undone_by_a_reset_still_ends_with_cancelled_error(function):
    # The computation skipped work when it read the flag: a reset from another
    # thread right afterwards cannot turn the partial result into a success.
    run = CANCELLABLE[function]
    readings = flag_readings(lambda c: run(cancel_batch(), c))
    control = cancelling_control(reading=readings // 2, reset=True)
    assert_cancelled(run, control)
    assert not control.cancelled()


# --- registration -------------------------------------------------------------------------------------


def signature_of(function):
    """(name, default text) of every argument, from the first line of the generated docstring."""
    text = function.__doc__.split("\n")[0]
    inner = text[text.index("(") + 1 : text.rindex(") ->")]
    parts, depth, start = [], 0, 0
    for k, ch in enumerate(inner):
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            parts.append(inner[start:k])
            start = k + 1
    parts.append(inner[start:])
    out = []
    for part in parts:
        name, _, rest = part.strip().partition(":")
        out.append((name, rest.split(" = ")[1] if " = " in rest else None))
    return out


BATCH_ARGS = [("numbers", None), ("positions", None), ("cells", None), ("pbc", None), ("offsets", None)]


@pytest.mark.parametrize(
    "name, arguments",
    [
        ("compute_featomic_atomic_composition", [("species", None), ("per_system", "True"), ("control", "None")]),
        (
            "compute_featomic_sorted_distances",
            [("species", None), ("cutoff", None), ("max_neighbors", None), ("separate_neighbor_types", "True"),
             ("num_threads", "0"), ("control", "None")],
        ),
        (
            "compute_featomic_neighbor_list",
            [("cutoff", None), ("full_neighbor_list", "True"), ("self_pairs", "False"), ("control", "None")],
        ),
        (
            "compute_featomic_spherical",
            [("species", None), ("cutoff", "6.0"), ("density_width", "0.3"), ("max_radial", "6"),
             ("max_angular", "4"), ("kind", "0"), ("k_cutoff", "2.5"), ("exponent", "1"), ("radial_radius", "0.0"),
             ("num_threads", "0"), ("control", "None")],
        ),
        (
            "compute_featomic_spherical_by_pair",
            [("species", None), ("cutoff", "6.0"), ("density_width", "0.3"), ("max_radial", "6"),
             ("max_angular", "4"), ("num_threads", "0"), ("control", "None")],
        ),
    ],
)
def test_signatures(name, arguments):
    assert signature_of(getattr(d, name)) == BATCH_ARGS + arguments


def test_functions_are_registered_in_table_order():
    names = [n for n in d.__dict__ if n.startswith("compute_featomic_")]
    assert names == [
        "compute_featomic_atomic_composition",
        "compute_featomic_sorted_distances",
        "compute_featomic_neighbor_list",
        "compute_featomic_spherical",
        "compute_featomic_spherical_by_pair",
    ]


def test_positional_call_in_argument_order():
    numbers, positions, cells, pbc, offsets = batch(rocksalt_nacl())
    by_position = d.compute_featomic_spherical(numbers, positions, cells, pbc, offsets, [11, 17], 5.0, 0.4, 3, 2, 3)
    by_keyword = d.compute_featomic_spherical(
        numbers, positions, cells, pbc, offsets, species=[11, 17], cutoff=5.0, density_width=0.4, max_radial=3,
        max_angular=2, kind=3,
    )
    np.testing.assert_array_equal(by_position, by_keyword)


def test_cancel_is_seen_between_the_centres_of_a_long_expansion():
    s = supercell(fcc_cu(), 2)
    run = lambda cutoff: lambda c: spherical([s], [29], cutoff=cutoff, max_radial=6, max_angular=6, control=c)
    short, long = flag_readings(run(3.0)), flag_readings(run(14.0))
    assert long > short + 3
    control = cancelling_control(reading=(short + long) // 2)
    with pytest.raises(d.CancelledError, match="^descriptor computation cancelled$"):
        run(14.0)(control)
    assert (control.completed(), control.total(), control.cancelled()) == (1, 1, True)
