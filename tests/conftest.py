"""Shared crystals and batch helpers for the test suite."""

from dataclasses import dataclass

import numpy as np
import pytest


@dataclass
class Structure:
    numbers: np.ndarray  # (n,) int
    positions: np.ndarray  # (n, 3) Cartesian
    cell: np.ndarray  # (3, 3), rows are lattice vectors

    def copy(self):
        return Structure(self.numbers.copy(), self.positions.copy(), self.cell.copy())

    def __len__(self):
        return len(self.numbers)


def from_fractional(numbers, fractional, cell):
    cell = np.asarray(cell, dtype=float)
    return Structure(np.asarray(numbers, dtype=np.int32), np.asarray(fractional, dtype=float) @ cell, cell)


def diamond_si(a=5.43):
    basis = [(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)]
    frac = basis + [(x + 0.25, y + 0.25, z + 0.25) for x, y, z in basis]
    return from_fractional([14] * 8, frac, np.eye(3) * a)


def rocksalt_nacl(a=5.64):
    basis = [(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)]
    frac = basis + [(x + 0.5, y, z) for x, y, z in basis]
    return from_fractional([11] * 4 + [17] * 4, np.mod(frac, 1.0), np.eye(3) * a)


def fcc_cu(a=3.615):
    basis = [(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)]
    return from_fractional([29] * 4, basis, np.eye(3) * a)


def fcc_primitive(a=3.615, z=29):
    cell = 0.5 * a * np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]], dtype=float)
    return Structure(np.array([z], dtype=np.int32), np.zeros((1, 3)), cell)


def triclinic(seed=3):
    rng = np.random.default_rng(seed)
    cell = np.array([[4.2, 0.0, 0.0], [1.3, 3.9, 0.0], [-0.8, 1.1, 4.6]])
    frac = rng.random((6, 3))
    return from_fractional(rng.choice([1, 6, 8], size=6), frac, cell)


def random_alloy(n_cells=2, a=3.6, species=(13, 26, 28, 29), seed=7, jitter=0.05):
    """An fcc supercell with a random species on each site, slightly displaced."""
    rng = np.random.default_rng(seed)
    base = supercell(fcc_cu(a), n_cells)
    base.numbers = rng.choice(np.asarray(species, dtype=np.int32), size=len(base))
    base.positions = base.positions + rng.normal(scale=jitter, size=base.positions.shape)
    return base


def supercell(structure, reps):
    reps = (reps,) * 3 if np.isscalar(reps) else tuple(reps)
    shifts = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])])
    translations = shifts @ structure.cell
    positions = (structure.positions[None, :, :] + translations[:, None, :]).reshape(-1, 3)
    numbers = np.tile(structure.numbers, len(shifts))
    return Structure(numbers.astype(np.int32), positions, structure.cell * np.array(reps)[:, None])


def rotation_matrix(seed=0):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def rotated(structure, rotation):
    return Structure(structure.numbers.copy(), structure.positions @ rotation.T, structure.cell @ rotation.T)


def batch(*structures):
    """The five batch arrays (numbers, positions, cells, pbc, offsets) of some structures."""
    numbers = np.concatenate([s.numbers for s in structures]).astype(np.int32) if structures else np.zeros(0, np.int32)
    positions = np.concatenate([s.positions for s in structures]) if structures else np.zeros((0, 3))
    cells = np.array([s.cell for s in structures], dtype=float).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def brute_force_pairs(structure, cutoff):
    """Every (i, j, shift) with |r_j + shift·cell - r_i| <= cutoff, by a plain search over images."""
    inv = np.linalg.inv(structure.cell)
    frac = structure.positions @ inv
    span = frac.max(axis=0) - frac.min(axis=0) if len(structure) else np.zeros(3)
    heights = 1.0 / np.linalg.norm(inv, axis=0)
    reach = np.ceil(cutoff / heights + span).astype(int) + 1
    pairs = {}
    rng = [range(-n, n + 1) for n in reach]
    for u in rng[0]:
        for v in rng[1]:
            for w in rng[2]:
                t = np.array([u, v, w]) @ structure.cell
                d = structure.positions[None, :, :] + t - structure.positions[:, None, :]
                d2 = np.einsum("ijk,ijk->ij", d, d)
                for i, j in zip(*np.nonzero(d2 <= cutoff * cutoff)):
                    pairs[(int(i), int(j), (u, v, w))] = d[i, j]
    return pairs


CRYSTALS = {
    "diamond_si": diamond_si,
    "rocksalt_nacl": rocksalt_nacl,
    "fcc_cu": fcc_cu,
    "triclinic": triclinic,
}


@pytest.fixture(params=sorted(CRYSTALS))
def crystal(request):
    return CRYSTALS[request.param]()


@pytest.fixture
def rng():
    return np.random.default_rng(42)


# --- cancellation at a point the computation reaches ------------------------------------------------
# No test races a thread against a computation: a control is given a cancel
# point (the k-th reading of its flag, or its count reaching k) and the
# computation cancels itself there, on any machine and under any load.

_FAR = 2**62


def cancelling_control(*, reading=0, completed=0, reset=False):
    """A control that cancels itself at the `reading`-th reading of its flag or when its count reaches
    `completed` (0 leaves a point off); with `reset` it is reset again right after that one reading, as if
    another thread had cancelled and reset it between two readings."""
    import _descriptor_cpp as dc
    import _descriptor_cpp_testing as dct

    control = dc.ComputeControl()
    dct.set_cancel_point(control, reading=reading, completed=completed, reset=reset)
    return control


def assert_cancel_inside_one_structure_ends_the_call(run, min_readings=20):
    """`run(control)` computes one long structure (None: a private control). It reads the flag all
    through the structure, not only as it starts; a cancel at a middle reading, or one cleared again right
    after the second-to-last reading, ends the call with CancelledError with the structure counted as
    entered; a cancel once the structure's work is over leaves the rows as they are."""
    import _descriptor_cpp as dc

    readings = flag_readings(run)
    assert readings > min_readings
    for reading, reset in ((readings // 2, False), (readings - 1, True)):
        control = cancelling_control(reading=reading, reset=reset)
        with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
            run(control)
        assert (control.completed(), control.cancelled()) == (1, not reset)
    control = cancelling_control(completed=1)
    np.testing.assert_array_equal(run(control), run(None))
    assert control.cancelled()


def flag_readings(run):
    """How often `run(control)` reads the cancel flag when nothing cancels it."""
    import _descriptor_cpp_testing as dct

    control = cancelling_control(reading=_FAR)
    run(control)
    readings = _FAR - dct.readings_left(control)
    assert (control.completed(), control.cancelled()) == (control.total(), False)
    return readings
