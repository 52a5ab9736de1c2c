"""compute_pyxtal: the SO(3) power spectrum and the SO(4) and SNAP-like bispectra."""

import math
import threading

import numpy as np
import pytest

import _descriptor_cpp as dc
import _descriptor_cpp_testing as dct
from conftest import (Structure, assert_cancel_inside_one_structure_ends_the_call, batch, cancelling_control, diamond_si, flag_readings, from_fractional, random_alloy, rocksalt_nacl, rotated,
                      rotation_matrix, supercell, triclinic)
from pyxtal_helpers import neighbours, pair_weight_sum, so3_column, so3_overlap, so3_rows, triples

# Tolerances of this module.
REF = 1e-9  # relative to the largest value, against the plain scipy reference
MOVED = 1e-10  # relative to the largest value, rotations, permutations, supercells
FORMULA = 1e-12  # relative, closed forms through a few roundings
MATH = 1e-12  # Clebsch-Gordan orthonormality, U unitarity and products

BISPECTRUM_KINDS = {"z_weighted": 1, "so4": 2, "snap": 3}


def pyxtal(structure, **kw):
    return dc.compute_pyxtal(*batch(structure), **kw)


def close(a, b, tol):
    scale = max(np.abs(b).max(), 1e-300)
    np.testing.assert_allclose(a, b, rtol=0, atol=tol * scale)


def distorted(structure, seed=5, scale=0.08):
    rng = np.random.default_rng(seed)
    out = structure.copy()
    out.positions = out.positions + rng.normal(scale=scale, size=out.positions.shape)
    return out


def isolated(z=14, size=20.0):
    return Structure(np.array([z], np.int32), np.zeros((1, 3)), np.eye(3) * size)


# ---------------------------------------------------------------- widths and arguments


@pytest.mark.parametrize(
    "kw, width",
    [
        ({}, 24),
        ({"kind": 0, "n_max": 1, "l_max": 5}, 6),
        ({"kind": 0, "n_max": 9, "l_max": 20}, 945),
        ({"kind": 2, "l_max": 3}, 30),
        ({"kind": 1, "l_max": 3}, 30),
        ({"kind": 3}, 8),
        ({"kind": 3, "twojmax": 5, "diagonal": 2}, 6),
        ({"kind": 3, "twojmax": 4, "diagonal": 0}, len(triples(4, 0, True))),
        ({"kind": 3, "twojmax": 4, "diagonal": 1}, len(triples(4, 1, True))),
        ({"kind": 3, "twojmax": 4, "diagonal": 7}, len(triples(4, 0, True))),
        ({"kind": 2, "l_max": 0}, 1),
        ({"kind": 5, "l_max": 2}, len(triples(4, 0, False))),
    ],
    ids=["defaults", "so3-n1", "so3-largest", "so4", "so4-z", "snap", "snap-diag2", "snap-diag0", "snap-diag1",
         "snap-diag-other", "so4-lmax0", "kind5"],
)
def test_row_width(kw, width):
    out = pyxtal(rocksalt_nacl(), **kw)
    assert out.shape == (8, width) and out.dtype == np.float64 and out.flags.c_contiguous


@pytest.mark.parametrize("twojmax", [0, 1, 4, 7])
@pytest.mark.parametrize("diagonal", [0, 1, 2, 3, 9])
@pytest.mark.parametrize("snap", [False, True])
def test_triple_list_in_column_order(twojmax, diagonal, snap):
    assert [tuple(t) for t in dct.bispectrum_index(twojmax, diagonal, snap)] == triples(twojmax, diagonal, snap)
    assert dct.bispectrum_index(-1, diagonal, snap) == []


def test_control_is_the_sixteenth_argument():
    arrays = batch(rocksalt_nacl())
    control = dc.ComputeControl()
    positional = dc.compute_pyxtal(*arrays, 3, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3, control, 0.5)
    assert control.total() == 1 and control.completed() == 1
    np.testing.assert_array_equal(positional, dc.compute_pyxtal(*arrays, kind=3, rfac0=0.5))
    with pytest.raises(TypeError):
        dc.compute_pyxtal(*arrays, 3, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3, 0.5)


def test_negative_width_is_numpys_refusal():
    with pytest.raises(ValueError, match="negative dimensions"):
        pyxtal(rocksalt_nacl(), kind=0, l_max=-2)


# ---------------------------------------------------------------- the message table

NACL = rocksalt_nacl()
N = len(NACL)
BAD_PBC = (lambda a: (a[0], a[1], a[2], np.zeros_like(a[3]), a[4]))(batch(NACL))

MESSAGES = [
    # the batch checks come first
    ("batch", {"cutoff": -1.0}, BAD_PBC, "only fully periodic structures are supported"),
    # sizes refused before the batch is looked at
    ("so3-n_max-10", {"n_max": 10}, BAD_PBC, "invalid PyXtal descriptor parameters"),
    ("so3-l_max-21", {"l_max": 21}, BAD_PBC, "invalid PyXtal descriptor parameters"),
    ("so4-l_max-31", {"kind": 2, "l_max": 31}, BAD_PBC, "invalid PyXtal descriptor parameters"),
    ("snap-twojmax-61", {"kind": 3, "twojmax": 61}, BAD_PBC, "invalid PyXtal descriptor parameters"),
    ("cutoff-nan", {"cutoff": math.nan}, None, "invalid PyXtal descriptor parameters"),
    ("cutoff-0", {"cutoff": 0.0}, None, "invalid PyXtal descriptor parameters"),
    ("alpha-inf", {"alpha": math.inf}, None, "invalid PyXtal descriptor parameters"),
    ("alpha-0", {"kind": 2, "alpha": 0.0}, None, "invalid PyXtal descriptor parameters"),
    ("l_max-neg", {"kind": 2, "l_max": -1}, None, "invalid PyXtal descriptor parameters"),
    ("n_max-0-so4", {"kind": 2, "n_max": 0}, None, "invalid PyXtal descriptor parameters"),
    ("rfac0-0", {"rfac0": 0.0}, None, "invalid PyXtal descriptor parameters"),
    ("rmin0-neg", {"rmin0": -0.1}, None, "invalid PyXtal descriptor parameters"),
    ("rcutfac-0", {"rcutfac": 0.0}, None, "invalid PyXtal descriptor parameters"),
    ("weight_scale-nan", {"weight_scale": math.nan}, None, "invalid PyXtal descriptor parameters"),
    ("snap-twojmax-neg", {"kind": 3, "twojmax": -1}, None, "invalid PyXtal descriptor parameters"),
    # parameters before lists
    ("params-before-weights", {"alpha": -1.0, "neighbor_weights": [1.0]}, None,
     "invalid PyXtal descriptor parameters"),
    ("weights-length", {"neighbor_weights": [1.0] * (N - 1), "rmin0": 9.0}, None,
     "neighbor_weights must contain one value per atom"),
    ("rmin0-cutoff-so3", {"rmin0": 3.5}, None, "cutoff must be larger than rmin0"),
    ("rmin0-cutoff-snap", {"kind": 3, "rmin0": 4.0}, None, "cutoff must be larger than rmin0"),
    ("radii-length", {"neighbor_radii": [1.0] * (N + 1)}, None, "neighbor_radii must contain one value per atom"),
    ("radii-zero", {"neighbor_radii": [1.0] * (N - 1) + [0.0]}, None, "neighbor_radii must be finite and positive"),
    ("radii-nan", {"neighbor_radii": [math.nan] + [1.0] * (N - 1)}, None,
     "neighbor_radii must be finite and positive"),
    ("radii-rmin0", {"neighbor_radii": [1.0] * N, "rcutfac": 0.5, "rmin0": 1.0}, None,
     "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    ("radii-before-weights", {"neighbor_radii": [-1.0] * N, "neighbor_weights": [math.nan] * N}, None,
     "neighbor_radii must be finite and positive"),
    ("weights-nan", {"neighbor_weights": [1.0] * (N - 1) + [math.nan], "rmin0": 1.0, "cutoff": 3.0}, None,
     "neighbor_weights must be finite"),
]


@pytest.mark.parametrize("kw, arrays, message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages_in_order(kw, arrays, message):
    control = dc.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError, match="^" + message + "$"):
        dc.compute_pyxtal(*(arrays or batch(NACL)), control=control, **kw)
    assert control.total() == 7  # refused before the control is touched


def test_infinite_list_cutoff_is_the_neighbour_lists_refusal():
    control = dc.ComputeControl()
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        dc.compute_pyxtal(*batch(NACL), kind=2, neighbor_radii=[1e308] * N, rcutfac=10.0, control=control)
    assert control.total() == 1  # after the control's reset


@pytest.mark.parametrize("kw", [{"kind": 2, "weight_scale": 1e120}, {"kind": 3, "neighbor_weights": [1e200] * N}],
                         ids=["weight_scale", "neighbor_weights"])
def test_overflowing_rows_are_refused(kw):
    with pytest.raises(ValueError, match="^PyXtal features are not finite$"):
        pyxtal(NACL, **kw)


@pytest.mark.parametrize("kw", [{"kind": 2, "weight_scale": 1e120}, {"kind": 3, "neighbor_weights": [1e200] * 2 * N}],
                         ids=["weight_scale", "neighbor_weights"])
def test_a_cancel_wins_over_a_row_that_is_not_finite(kw):
    control = cancelling_control(completed=1)  # seen as the second structure starts
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_pyxtal(*batch(NACL, NACL), control=control, **kw)
    # After the last structure the flag is not looked at: the rows are refused.
    control = cancelling_control(completed=2)
    with pytest.raises(ValueError, match="^PyXtal features are not finite$"):
        dc.compute_pyxtal(*batch(NACL, NACL), control=control, **kw)
    assert control.cancelled()


def test_sizes_at_the_limits_are_accepted():
    s = rocksalt_nacl()
    assert np.isfinite(pyxtal(s, kind=0, n_max=9, l_max=4)).all()
    assert pyxtal(isolated(), kind=3, twojmax=60, diagonal=2).shape == (1, 61)
    # sizes a kind does not read are not limited
    assert pyxtal(s, kind=3, l_max=1000, n_max=1000).shape == (8, 8)
    assert pyxtal(s, kind=2, l_max=1, n_max=1000, twojmax=1000).shape == (8, len(triples(2, 0, False)))
    assert pyxtal(s, kind=0, twojmax=1000).shape == (8, 24)


# ---------------------------------------------------------------- control


def test_cancelled_control_is_refused_and_left_untouched():
    control = dc.ComputeControl()
    control.reset(5)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_pyxtal(*batch(NACL, NACL), control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 5)


def test_progress_counts_structures():
    control = dc.ComputeControl()
    dc.compute_pyxtal(*batch(NACL, diamond_si(), NACL), kind=2, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)


@pytest.mark.parametrize("kind", [0, 3])
def test_cancel_during_a_structure_lands_at_the_next(kind):
    # cancelled once structure 1 has begun (as it is counted): it is finished, structure 2 is refused
    control = cancelling_control(completed=2)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_pyxtal(*batch(*[NACL] * 4), kind=kind, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 2, 4)


def structure_start_reading(arrays, kind, structure):
    """The reading of the flag as `structure` starts: the flag is read once as each structure starts and
    never after the last one has started."""
    readings = flag_readings(lambda c: dc.compute_pyxtal(*arrays, kind=kind, control=c))
    return readings - (len(arrays[4]) - 2) + structure


@pytest.mark.parametrize("kind", [0, 3])
@pytest.mark.parametrize("reset", [False, True], ids=["cancel", "cancel-reset"])
def test_cancel_at_a_structure_start_skips_it(kind, reset):
    arrays = batch(*[NACL] * 4)
    control = cancelling_control(reading=structure_start_reading(arrays, kind, 1), reset=reset)
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_pyxtal(*arrays, kind=kind, control=control)
    if reset:
        # cleared again (the count with it) right after the skip: the skip still fails the call
        assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 4)
    else:
        assert (control.cancelled(), control.completed(), control.total()) == (True, 1, 4)


def test_flag_is_not_looked_at_after_the_last_structure():
    control = cancelling_control(completed=2)
    dc.compute_pyxtal(*batch(NACL, NACL), kind=0, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 2, 2)


# One structure whose work is long: an atom with thousands of images of itself inside the cut-off, or (SNAP,
# twojmax 24, every triple) an isolated atom whose bispectrum alone is long.
LONG = [
    ("so3", lambda: isolated(8, 0.25), {"kind": 0}),
    ("so4", lambda: isolated(8, 0.25), {"kind": 2, "l_max": 6}),
    ("snap_bispectrum", lambda: isolated(8), {"kind": 3, "twojmax": 24, "diagonal": 0}),
]


@pytest.mark.parametrize("make, kw", [c[1:] for c in LONG], ids=[c[0] for c in LONG])
def test_a_cancel_inside_one_long_structure_ends_the_call(make, kw):
    arrays = batch(make())
    assert_cancel_inside_one_structure_ends_the_call(lambda c: dc.compute_pyxtal(*arrays, control=c, **kw))


def test_calls_from_several_threads_agree():
    # the function keeps no state between or across calls
    arrays = batch(distorted(triclinic()), distorted(rocksalt_nacl()), random_alloy())
    settings = [{"kind": 0, "l_max": 6}, {"kind": 1}, {"kind": 3, "twojmax": 6}]
    expected = [dc.compute_pyxtal(*arrays, **kw) for kw in settings]
    results = []

    def work(i):
        for _ in range(3):
            results.append((i, dc.compute_pyxtal(*arrays, **settings[i])))

    threads = [threading.Thread(target=work, args=(i,)) for i in (0, 1, 2, 2, 1, 0)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 18
    for i, out in results:
        np.testing.assert_array_equal(out, expected[i])


# ---------------------------------------------------------------- SO(3) power spectrum


@pytest.mark.parametrize(
    "structure, kw",
    [
        (rocksalt_nacl(), {}),
        (distorted(rocksalt_nacl()), {"weight_on": True, "cutoff": 4.5}),
        (triclinic(), {"n_max": 4, "l_max": 5, "cutoff": 3.0, "alpha": 1.3}),
        (distorted(diamond_si()), {"n_max": 2, "l_max": 8, "cutoff": 4.0, "alpha": 0.7}),
    ],
    ids=["nacl", "nacl-weight_on", "triclinic", "si-l8"],
)
def test_so3_against_plain_reference(structure, kw):
    close(pyxtal(structure, kind=0, **kw), so3_rows(structure, **kw), REF)


def test_so3_large_arguments_stay_finite_and_accurate():
    # 2 alpha r r_k reaches several thousand: sinh and exp(alpha r^2) would overflow
    s = distorted(rocksalt_nacl())
    kw = {"n_max": 3, "l_max": 6, "cutoff": 6.0, "alpha": 60.0}
    out = pyxtal(s, kind=0, **kw)
    assert np.isfinite(out).all()
    close(out, so3_rows(s, **kw), REF)


def test_so3_power_spectrum_is_nonnegative_and_bounded_by_cauchy_schwarz():
    s = distorted(random_alloy(), scale=0.1)
    n_max, l_max = 5, 6
    out = pyxtal(s, kind=0, n_max=n_max, l_max=l_max, cutoff=4.0, weight_on=True)
    for p in range(n_max):
        for l in range(l_max + 1):
            pp = out[:, so3_column(n_max, l_max, p, p, l)]
            assert (pp >= 0).all()
            for q in range(p):
                pq = out[:, so3_column(n_max, l_max, p, q, l)]
                qq = out[:, so3_column(n_max, l_max, q, q, l)]
                assert (pq * pq <= pp * qq * (1 + 1e-12) + 1e-300).all()


def test_so3_n_max_one_holds_one_value_per_degree():
    s = distorted(rocksalt_nacl())
    out = pyxtal(s, kind=0, n_max=1, l_max=4)
    assert out.shape == (8, 5)
    close(out, so3_rows(s, n_max=1, l_max=4), REF)


def test_so3_atom_without_neighbours_has_zero_row():
    out = pyxtal(isolated(), kind=0)
    assert (out == 0).all()


def test_so3_weight_on_changes_nothing_for_one_element():
    s = distorted(diamond_si())
    np.testing.assert_array_equal(pyxtal(s, weight_on=True), pyxtal(s, weight_on=False))
    nacl = distorted(rocksalt_nacl())
    assert not np.allclose(pyxtal(nacl, weight_on=True, cutoff=4.5), pyxtal(nacl, weight_on=False, cutoff=4.5))


def test_so3_opposite_neighbours_cancel_odd_degrees():
    # a chain along x: every atom has its two neighbours at +-a
    chain = Structure(np.array([6], np.int32), np.zeros((1, 3)), np.diag([2.0, 10.0, 10.0]))
    n_max, l_max = 3, 5
    out = pyxtal(chain, kind=0, n_max=n_max, l_max=l_max, cutoff=3.0)
    for p in range(n_max):
        for q in range(p + 1):
            for l in range(l_max + 1):
                value = out[0, so3_column(n_max, l_max, p, q, l)]
                if l % 2:
                    assert abs(value) <= 1e-12 * np.abs(out).max()
                elif p == q:
                    assert value > 0


def test_so3_orthonormalisation():
    for n in range(1, 10):
        s = dct.so3_radial_overlap(n)
        np.testing.assert_allclose(s, so3_overlap(n), rtol=1e-15)
        w = dct.jacobi_inverse_sqrt(s)
        np.testing.assert_allclose(w, w.T, rtol=0, atol=1e-15 * np.abs(w).max() * n)
        # S is ill conditioned: the accuracy of W S W falls with the smallest eigenvalue
        tol = 1e-15 / np.linalg.eigvalsh(s).min() * 10
        np.testing.assert_allclose(w @ s @ w, np.eye(n), rtol=0, atol=tol)
    np.testing.assert_array_equal(dct.jacobi_inverse_sqrt(np.array([[1.0]])), [[1.0]])


# ---------------------------------------------------------------- invariances (every kind)

KIND_ARGS = [
    ("so3", {"kind": 0, "n_max": 4, "l_max": 4, "weight_on": True}),
    ("so4-z", {"kind": 1, "l_max": 3}),
    ("so4", {"kind": 2, "l_max": 2, "normalize_u": True}),
    ("snap", {"kind": 3, "twojmax": 6, "diagonal": 0, "rmin0": 0.4}),
]


@pytest.mark.parametrize("kw", [k[1] for k in KIND_ARGS], ids=[k[0] for k in KIND_ARGS])
def test_rotation_invariance(kw):
    s = distorted(triclinic())
    base = pyxtal(s, cutoff=3.2, **kw)
    close(pyxtal(rotated(s, rotation_matrix(4)), cutoff=3.2, **kw), base, MOVED)


@pytest.mark.parametrize("kw", [k[1] for k in KIND_ARGS], ids=[k[0] for k in KIND_ARGS])
def test_permutation_and_supercell_invariance(kw):
    s = distorted(rocksalt_nacl())
    base = pyxtal(s, **kw)
    order = np.random.default_rng(42).permutation(len(s))
    permuted = Structure(s.numbers[order], s.positions[order], s.cell)
    close(pyxtal(permuted, **kw), base[order], MOVED)
    big = pyxtal(supercell(s, (2, 1, 1)), **kw)
    close(big, np.concatenate([base, base]), MOVED)


@pytest.mark.parametrize("kw", [k[1] for k in KIND_ARGS], ids=[k[0] for k in KIND_ARGS])
def test_structures_of_a_batch_are_independent(kw):
    a, b = distorted(rocksalt_nacl()), distorted(triclinic())
    out = dc.compute_pyxtal(*batch(a, b), **kw)
    np.testing.assert_array_equal(out, np.concatenate([pyxtal(a, **kw), pyxtal(b, **kw)]))


# ---------------------------------------------------------------- bispectrum closed forms


@pytest.mark.parametrize("kind, z", [(1, 14), (2, 14), (3, 29)], ids=["z-weighted", "so4", "snap"])
def test_isolated_atom_bispectrum(kind, z):
    kw = {"kind": kind, "l_max": 3} if kind != 3 else {"kind": 3, "twojmax": 7, "diagonal": 0}
    out = pyxtal(isolated(z), **kw)[0]
    w_self = z if kind == 1 else 1.0
    list_ = triples(6 if kind != 3 else 7, 0, kind == 3)
    expected = [(j + 1) * w_self**3 for _, _, j in list_]
    np.testing.assert_allclose(out, expected, rtol=FORMULA)


def test_isolated_atom_with_normalised_expansion():
    out = pyxtal(isolated(), kind=3, twojmax=4, diagonal=3, normalize_u=True)[0]
    expected = [(j + 1) * (4 * np.pi) ** 3 / np.sqrt((j1 + 1) * (j2 + 1) * (j + 1)) for j1, j2, j in triples(4, 3, True)]
    np.testing.assert_allclose(out, expected, rtol=FORMULA)


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"rmin0": 1.5},
        {"weight_scale": 0.7, "rfac0": 0.6},
        {"neighbor_weights": list(np.linspace(0.5, 2.0, 8))},
        {"neighbor_radii": list(np.linspace(0.9, 1.6, 8)), "rcutfac": 1.3, "rmin0": 0.5},
    ],
    ids=["plain", "rmin0", "weight_scale", "weights", "radii"],
)
def test_twojmax_zero_is_the_cube_of_the_weight_sum(kw):
    s = distorted(rocksalt_nacl())
    out = pyxtal(s, kind=3, twojmax=0, **kw)
    u = 1.0 + pair_weight_sum(s, 3.5, rmin0=kw.get("rmin0", 0.0), radii=kw.get("neighbor_radii"),
                              rcutfac=kw.get("rcutfac", 1.0), weights=kw.get("neighbor_weights"),
                              weight_scale=kw.get("weight_scale", 1.0))
    np.testing.assert_allclose(out[:, 0], u**3, rtol=FORMULA)
    normalised = pyxtal(s, kind=3, twojmax=0, normalize_u=True, **kw)
    np.testing.assert_allclose(normalised[:, 0], (4 * np.pi * u) ** 3, rtol=FORMULA)


def test_so4_l_max_zero_is_the_cube_of_the_weight_sum():
    s = distorted(diamond_si())
    u = 1.0 + pair_weight_sum(s, 3.5)
    np.testing.assert_allclose(pyxtal(s, kind=2, l_max=0)[:, 0], u**3, rtol=FORMULA)


def test_snap_coupling_symmetry():
    # B_{j1 j2 j} (j1 + 1) = B_{j j2 j1} (j + 1) whenever both triples are listed
    s = distorted(random_alloy(), scale=0.1)
    twojmax = 6
    out = pyxtal(s, kind=3, twojmax=twojmax, diagonal=0, neighbor_weights=list(np.linspace(0.3, 1.7, len(s))))
    column = {t: c for c, t in enumerate(triples(twojmax, 0, True))}
    checked = 0
    for (j1, j2, j), c in column.items():
        other = column.get((j, j2, j1))
        if other is not None and j != j1:
            close(out[:, c] * (j1 + 1), out[:, other] * (j + 1), 1e-11)
            checked += 1
    assert checked > 5


def test_snap_diagonal_two_has_zero_odd_columns():
    s = distorted(rocksalt_nacl())
    out = pyxtal(s, kind=3, twojmax=5, diagonal=2)
    assert (out[:, 1::2] == 0).all() and (out[:, 0::2] != 0).all()


def test_z_weighted_is_z_cubed_times_unit_weights_for_one_element():
    s = distorted(diamond_si())
    close(pyxtal(s, kind=1, l_max=2), 14.0**3 * pyxtal(s, kind=2, l_max=2), FORMULA)


def test_z_weighted_uses_neighbour_numbers():
    s = distorted(rocksalt_nacl())
    numbers = s.numbers.astype(float)
    u = s.numbers + pair_weight_sum(s, 3.5, weights=numbers)
    np.testing.assert_allclose(pyxtal(s, kind=1, l_max=0)[:, 0], u**3, rtol=FORMULA)


def test_unknown_kind_behaves_as_so4():
    s = distorted(triclinic())
    kw = {"l_max": 2, "neighbor_weights": list(np.linspace(0.5, 1.5, len(s))), "rmin0": 0.3}
    np.testing.assert_array_equal(pyxtal(s, kind=5, **kw), pyxtal(s, kind=2, **kw))
    np.testing.assert_array_equal(pyxtal(s, kind=-4, **kw), pyxtal(s, kind=2, **kw))


def test_so4_equals_snap_with_j_not_below_j1():
    s = distorted(rocksalt_nacl())
    for kw in ({}, {"neighbor_radii": list(np.linspace(1.6, 2.2, 8)), "rcutfac": 1.1}):
        np.testing.assert_array_equal(pyxtal(s, kind=2, l_max=2, **kw), pyxtal(s, kind=3, twojmax=4, diagonal=3, **kw))


def test_radii_reach_beyond_cutoff_for_every_bispectrum_kind():
    # two atoms of radii 1.2 and 0.8 with rcutfac 1.5 interact up to 3.0,
    # whatever cutoff says; the list reaches 2 * 1.2 * 1.5 = 3.6
    cell = np.eye(3) * 12.0
    for d, interacts in [(2.9, True), (3.1, False)]:
        pair = Structure(np.array([11, 17], np.int32), np.array([[0, 0, 0], [d, 0, 0.0]]), cell)
        for kw in ({"kind": 3, "twojmax": 0}, {"kind": 2, "l_max": 0}, {"kind": 1, "l_max": 0}):
            out = pyxtal(pair, cutoff=1.0, neighbor_radii=[1.2, 0.8], rcutfac=1.5, **kw)[:, 0]
            w = np.array([11.0, 17.0]) if kw["kind"] == 1 else np.ones(2)
            s = 0.5 * (np.cos(np.pi * d / 3.0) + 1) if interacts else 0.0
            np.testing.assert_allclose(out, (w + s * w[::-1]) ** 3, rtol=FORMULA)


def test_own_images_count_with_own_number():
    # a one-atom fcc primitive cell: every neighbour is an image of the centre
    s = from_fractional([29], [(0, 0, 0)], 0.5 * 3.615 * np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]]))
    u = 29 + 29 * pair_weight_sum(s, 3.5)
    np.testing.assert_allclose(pyxtal(s, kind=1, l_max=0)[:, 0], u**3, rtol=FORMULA)


# ---------------------------------------------------------------- shared mathematics


@pytest.mark.parametrize("j1, j2", [(0, 0), (1, 1), (2, 1), (3, 2), (4, 4), (7, 5), (12, 9)])
def test_clebsch_gordan_orthonormality(j1, j2):
    # rows (m1, m2) against columns (j, m): an orthogonal matrix
    columns = []
    for j in range(abs(j1 - j2), j1 + j2 + 1, 2):
        block = dct.clebsch_gordan_block(j1, j2, j)
        for m in range(j + 1):
            column = np.zeros((j1 + 1, j2 + 1))
            for m1 in range(j1 + 1):
                m2 = m + (j1 + j2 - j) // 2 - m1  # projections add up
                if 0 <= m2 <= j2:
                    column[m1, m2] = block[m1, m2]
            columns.append(column.ravel())
        # each (m1, m2) belongs to one projection: nothing outside the columns
        assert (block**2).sum() == pytest.approx(j + 1, rel=1e-13)
    c = np.array(columns)
    assert c.shape == ((j1 + 1) * (j2 + 1),) * 2
    np.testing.assert_allclose(c @ c.T, np.eye(len(c)), rtol=0, atol=MATH)


@pytest.mark.parametrize(
    "j1, j2, j, m1, m2, value",
    [
        (1, 1, 0, 1, 0, 1 / math.sqrt(2)),  # <1/2 1/2; 1/2 -1/2 | 0 0>
        (1, 1, 0, 0, 1, -1 / math.sqrt(2)),
        (1, 1, 2, 1, 1, 1.0),  # <1/2 1/2; 1/2 1/2 | 1 1>
        (2, 2, 0, 2, 0, 1 / math.sqrt(3)),  # <1 1; 1 -1 | 0 0>
        (2, 2, 0, 1, 1, -1 / math.sqrt(3)),
        (2, 1, 1, 2, 0, math.sqrt(2 / 3)),  # <1 1; 1/2 -1/2 | 1/2 1/2>
        (2, 1, 1, 1, 1, -math.sqrt(1 / 3)),
        (2, 1, 3, 0, 0, 1.0),
        (1, 1, 1, 0, 0, 0.0),  # odd perimeter
    ],
)
def test_clebsch_gordan_values(j1, j2, j, m1, m2, value):
    assert dct.clebsch_gordan_block(j1, j2, j)[m1, m2] == pytest.approx(value, abs=1e-15)


def random_cayley_klein(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    return complex(q[0], q[1]), complex(q[2], q[3])


def u_blocks(twojmax, a, b):
    flat = dct.cayley_klein_u(twojmax, a, b)
    out, at = [], 0
    for j in range(twojmax + 1):
        out.append(flat[at:at + (j + 1) ** 2].reshape(j + 1, j + 1))
        at += (j + 1) ** 2
    assert at == len(flat)
    return out


def test_wigner_u_first_blocks():
    a, b = random_cayley_klein(np.random.default_rng(42))
    blocks = u_blocks(1, a, b)
    np.testing.assert_array_equal(blocks[0], [[1]])
    np.testing.assert_allclose(blocks[1], [[a.conjugate(), -b.conjugate()], [b, a]], rtol=0, atol=1e-16)


@pytest.mark.parametrize("twojmax", [4, 12])
def test_wigner_u_unitary_and_a_representation(twojmax):
    rng = np.random.default_rng(42)
    for _ in range(3):
        (a, b), (c, d) = random_cayley_klein(rng), random_cayley_klein(rng)
        g, h = u_blocks(twojmax, a, b), u_blocks(twojmax, c, d)
        product = g[1] @ h[1]  # again of the form [[conj a, -conj b], [b, a]]
        gh = u_blocks(twojmax, product[1, 1], product[1, 0])
        for j in range(twojmax + 1):
            np.testing.assert_allclose(g[j] @ g[j].conj().T, np.eye(j + 1), rtol=0, atol=MATH * (j + 1))
            np.testing.assert_allclose(g[j] @ h[j], gh[j], rtol=0, atol=MATH * (j + 1))


def test_complex_harmonics_against_scipy():
    from scipy.special import sph_harm_y
    rng = np.random.default_rng(42)
    l_max = 12
    for v in list(rng.normal(size=(5, 3))) + [np.array([0, 0, 2.0]), np.array([0, 0, -1.0])]:
        y = dct.complex_spherical_harmonics(l_max, *v)
        r = np.linalg.norm(v)
        theta, phi = np.arccos(v[2] / r), np.arctan2(v[1], v[0])
        expected = [sph_harm_y(l, m, theta, phi) for l in range(l_max + 1) for m in range(-l, l + 1)]
        np.testing.assert_allclose(y, expected, rtol=0, atol=1e-13)
    zero = dct.complex_spherical_harmonics(3, 0.0, 0.0, 0.0)
    np.testing.assert_array_equal(zero, [0.28209479177387814] + [0] * 15)
