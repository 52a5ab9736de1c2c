"""compute_ead: the sum over neighbour pairs, closed forms, invariances, checks in order and control."""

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
    diamond_si,
    fcc_cu,
    random_alloy,
    rocksalt_nacl,
    rotated,
    rotation_matrix,
    supercell,
    triclinic,
)
from mbtr_helpers import ead_reference, ho_pair, lone_atom

# Tolerances, all in one place.
RTOL = 1e-11  # against the plain sum over neighbour pairs
RTOL_MOVED = 1e-9  # rotated / supercell inputs change rounding only
ETA = [0.5, 1.5]
RS = [0.0, 1.2, 2.5]


def close(actual, expected, rtol=RTOL):
    scale = max(1.0, float(np.max(np.abs(expected)))) if np.size(expected) else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("max_degree", [0, 1, 3])
def test_rows_equal_the_sum_over_neighbour_pairs(crystal, max_degree):
    cutoff = 4.0
    out = dc.compute_ead(*batch(crystal), max_degree=max_degree, cutoff=cutoff, eta=ETA, rs=RS)
    close(out, ead_reference(crystal, max_degree, cutoff, ETA, RS))


def test_batch_rows_are_the_rows_of_each_structure():
    structures = [rocksalt_nacl(), triclinic(), fcc_cu()]
    out = dc.compute_ead(*batch(*structures), max_degree=2, cutoff=3.5, eta=ETA, rs=RS)
    expected = np.vstack([ead_reference(s, 2, 3.5, ETA, RS) for s in structures])
    close(out, expected)


def test_degree_zero_is_the_square_of_the_weighted_density():
    # One atom alone in its cell: its six images at distance a are its only neighbours.
    a, cutoff, eta, rs = 3.0, 4.0, 0.7, 1.0
    atom = Structure(np.array([8], np.int32), np.zeros((1, 3)), np.eye(3) * a)
    out = dc.compute_ead(*batch(atom), max_degree=0, cutoff=cutoff, eta=[eta], rs=[rs])
    fc = 0.5 * (math.cos(math.pi * a / cutoff) + 1)
    density = 6 * 8 * fc * math.exp(-eta * (a - rs) ** 2)
    assert out.shape == (1, 1)
    assert out[0, 0] == pytest.approx(density**2, rel=RTOL)


def test_degree_one_adds_the_first_degree_squares_over_the_cutoff_squared():
    # Two images along +x and -x only (a long cell in y and z): the first-degree sums cancel.
    cell = np.diag([3.0, 20.0, 20.0])
    atom = Structure(np.array([1], np.int32), np.zeros((1, 3)), cell)
    out = dc.compute_ead(*batch(atom), max_degree=1, cutoff=4.0, eta=[1.0], rs=[0.0])
    assert out[0, 1] == pytest.approx(out[0, 0] / 16.0, rel=RTOL)
    # One neighbour on one side: degree 1 adds x^2 times the squared weight.
    pair = Structure(np.array([1, 2], np.int32), np.array([[0, 0, 0], [1.5, 0, 0]]), np.diag([20.0, 20.0, 20.0]))
    out = dc.compute_ead(*batch(pair), max_degree=1, cutoff=4.0, eta=[1.0], rs=[0.0])
    weight = 2 * 0.5 * (math.cos(math.pi * 1.5 / 4.0) + 1) * math.exp(-(1.5**2))
    assert out[0, 0] == pytest.approx(weight**2, rel=RTOL)
    assert out[0, 1] == pytest.approx(weight**2 * (1 + 1.5**2) / 16.0, rel=RTOL)


def test_neighbours_at_or_beyond_the_cutoff_give_zero_rows():
    atom = Structure(np.array([8], np.int32), np.zeros((1, 3)), np.eye(3) * 3.0)
    out = dc.compute_ead(*batch(atom), max_degree=2, cutoff=3.0, eta=ETA, rs=RS)
    assert out.shape == (1, 3 * 2 * 3) and not out.any()


def test_columns_follow_degree_then_eta_then_rs():
    crystal = triclinic()
    eta, rs = [0.3, 1.1], [0.5, 1.7, 2.2]
    out = dc.compute_ead(*batch(crystal), max_degree=2, cutoff=3.5, eta=eta, rs=rs)
    for e in range(2):
        for r in range(3):
            single = dc.compute_ead(*batch(crystal), max_degree=2, cutoff=3.5, eta=[eta[e]], rs=[rs[r]])
            for L in range(3):
                np.testing.assert_array_equal(out[:, (L * 2 + e) * 3 + r], single[:, L])


@pytest.mark.parametrize("seed", [0, 1])
def test_rotation_leaves_rows_unchanged(seed):
    crystal = random_alloy(n_cells=1)
    r = rotation_matrix(seed)
    args = dict(max_degree=4, cutoff=4.5, eta=ETA, rs=RS)
    close(dc.compute_ead(*batch(rotated(crystal, r)), **args), dc.compute_ead(*batch(crystal), **args), RTOL_MOVED)


def test_supercell_repeats_the_rows():
    crystal = rocksalt_nacl()
    args = dict(max_degree=3, cutoff=4.0, eta=ETA, rs=RS)
    rows = dc.compute_ead(*batch(crystal), **args)
    close(dc.compute_ead(*batch(supercell(crystal, 2)), **args), np.tile(rows, (8, 1)), RTOL_MOVED)


def test_highest_degree_is_finite():
    out = dc.compute_ead(*batch(diamond_si()), max_degree=20, cutoff=3.0, eta=[1.0], rs=[2.0])
    assert out.shape == (8, 21) and np.isfinite(out).all() and (out > 0).all()


def test_eta_and_rs_are_required_and_keywords_work():
    arrays = batch(fcc_cu())
    with pytest.raises(TypeError):
        dc.compute_ead(*arrays)
    by_keyword = dc.compute_ead(*arrays, eta=[1.0], rs=[0.0])
    assert by_keyword.shape == (4, 4)
    np.testing.assert_array_equal(by_keyword, dc.compute_ead(*arrays, 3, 6.0, [1.0], [0.0]))


BAD = batch(fcc_cu())
# Each row: the call's arguments and the error it must raise, in the order the checks run.
MESSAGES = [
    ("pbc", dict(pbc=np.zeros((1, 3), np.int32)), ValueError, "only fully periodic structures are supported"),
    ("pbc_before_degree", dict(pbc=np.zeros((1, 3), np.int32), max_degree=-1), ValueError,
     "only fully periodic structures are supported"),
    ("degree_below_zero", dict(max_degree=-1), ValueError, "invalid EAD parameters"),
    ("degree_above_twenty", dict(max_degree=21), ValueError, "invalid EAD parameters"),
    ("cutoff_zero", dict(cutoff=0.0), ValueError, "invalid EAD parameters"),
    ("cutoff_negative", dict(cutoff=-1.0), ValueError, "invalid EAD parameters"),
    ("eta_empty", dict(eta=[]), ValueError, "invalid EAD parameters"),
    ("rs_empty", dict(rs=[]), ValueError, "invalid EAD parameters"),
    ("eta_nan", dict(eta=[1.0, math.nan]), ValueError, "invalid EAD parameters"),
    ("rs_nan", dict(rs=[math.nan]), ValueError, "invalid EAD parameters"),
    ("cutoff_nan", dict(cutoff=math.nan), ValueError, "neighbor cutoff must be finite and positive"),
    ("cutoff_infinite", dict(cutoff=math.inf), ValueError, "neighbor cutoff must be finite and positive"),
    ("width_negative", dict(max_degree=-2), ValueError, "negative dimensions"),
    ("width_overflow", dict(max_degree=2**31 - 1, eta=[1.0] * 2**16, rs=[1.0] * 2**16), ValueError,
     "invalid EAD parameters"),
]


@pytest.mark.parametrize("changes,kind,message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_refusals_in_check_order(changes, kind, message):
    numbers, positions, cells, pbc, offsets = BAD
    args = dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets, max_degree=2,
                cutoff=3.0, eta=[1.0], rs=[0.0])
    args.update(changes)
    with pytest.raises(kind, match=message):
        dc.compute_ead(**args)


def test_degree_minus_one_is_refused_after_an_empty_output():
    # Width 0 is a valid array; the parameter check refuses the degree afterwards.
    with pytest.raises(ValueError, match="^invalid EAD parameters$"):
        dc.compute_ead(*BAD, max_degree=-1, eta=[1.0], rs=[1.0])


@pytest.mark.parametrize("eta,rs", [([-50.0], [0.0]), ([0.0], [math.inf])],
                         ids=["eta_negative", "eta_zero_rs_infinite"])
def test_rows_that_are_not_finite_are_refused(eta, rs):
    # exp(50 r^2) overflows; 0 times an infinite square is not a number.
    with pytest.raises(ValueError, match="^EAD features are not finite$"):
        dc.compute_ead(*batch(ho_pair()), max_degree=0, eta=eta, rs=rs)


def test_atoms_without_neighbours_have_zero_rows_where_the_cutoff_power_underflows():
    # cutoff^(2L) is 0 in double precision from L = 18 on; an atom without a neighbour inside the cut-off still
    # has a row of zeros at every degree.
    assert (1e-9) ** 36 == 0.0
    out = dc.compute_ead(*batch(ho_pair()), max_degree=20, cutoff=1e-9, eta=[1.0], rs=[0.0])
    assert out.shape == (2, 21) and not out.any() and not np.signbit(out).any()


def test_a_cancel_wins_over_a_row_that_is_not_finite():
    bad = dict(max_degree=0, eta=[-50.0], rs=[0.0])
    control = cancelling_control(completed=1)  # seen as the second structure starts
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_ead(*batch(ho_pair(), ho_pair()), control=control, **bad)
    # After the last structure the flag is not looked at: the rows are refused.
    control = cancelling_control(completed=2)
    with pytest.raises(ValueError, match="^EAD features are not finite$"):
        dc.compute_ead(*batch(ho_pair(), ho_pair()), control=control, **bad)
    assert control.cancelled()


def test_control_counts_structures_and_a_cancelled_control_is_left_untouched():
    control = dc.ComputeControl()
    dc.compute_ead(*batch(fcc_cu(), triclinic(), fcc_cu()), eta=[1.0], rs=[0.0], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)
    control.reset(7)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_ead(*batch(fcc_cu()), eta=[1.0], rs=[0.0], control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


@pytest.mark.parametrize("cancel_after", [1, 3])
def test_cancel_lands_at_the_start_of_the_next_structure(cancel_after):
    control = dc.ComputeControl()
    dct.set_cancel_point(control, completed=cancel_after)
    with pytest.raises(dc.CancelledError):
        dc.compute_ead(*batch(*[fcc_cu()] * 5), eta=[1.0], rs=[0.0], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (cancel_after, 5, True)


def test_cancel_during_the_last_structure_is_not_looked_at():
    control = dc.ComputeControl()
    dct.set_cancel_point(control, completed=3)
    out = dc.compute_ead(*batch(*[fcc_cu()] * 3), eta=[1.0], rs=[0.0], control=control)
    assert out.shape == (12, 4) and control.cancelled() and control.completed() == 3


def test_cancel_seen_by_the_neighbour_search_ends_the_call():
    control = dc.ComputeControl()
    dct.set_cancel_point(control, reading=2)
    with pytest.raises(dc.CancelledError):
        dc.compute_ead(*batch(*[fcc_cu()] * 3), eta=[1.0], rs=[0.0], control=control)
    assert control.completed() == 0


def test_a_cancel_inside_one_long_structure_ends_the_call():
    # One atom with about eight thousand images of itself inside the cut-off, 165 terms.
    atom = lone_atom(0.4)

    def run(control):
        return dc.compute_ead(*batch(atom), max_degree=8, cutoff=5.0, eta=[0.1, 0.5, 1.0, 2.0],
                              rs=[0.0, 1.5, 3.0, 4.5], control=control)

    assert_cancel_inside_one_structure_ends_the_call(run)
