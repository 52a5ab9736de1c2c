"""PyXtal throughput: atoms per second for the SO(3) power spectrum (kind 0), the SO(4)
bispectra (kinds 1 and 2) and the SNAP-like bispectrum (kind 3) on diamond Si and rocksalt NaCl
at 64 and 512 atoms, at the defaults (cutoff 3.5; n_max 3, l_max 3; twojmax 6 for kinds 1 and 2,
3 for kind 3) and at twojmax 8 (l_max 4 for kinds 1 and 2, l_max 8 for kind 0). Correctness
check: every supercell row equals the row of its atom in the conventional cell.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/pyxtal.py [--quick]
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crystals import as_batch, best_time, diamond_si, rocksalt_nacl  # noqa: E402

CUBIC = {64: 2, 512: 4}
CRYSTALS = [("diamond Si", diamond_si), ("rocksalt NaCl", rocksalt_nacl)]
SETTINGS = [
    ("SO(3) defaults", {"kind": 0}),
    ("SO(3) l_max 8", {"kind": 0, "l_max": 8}),
    ("SO(4)-Z defaults", {"kind": 1}),
    ("SO(4)-Z twojmax 8", {"kind": 1, "l_max": 4}),
    ("SO(4) defaults", {"kind": 2}),
    ("SO(4) twojmax 8", {"kind": 2, "l_max": 4}),
    ("SNAP defaults", {"kind": 3}),
    ("SNAP twojmax 8", {"kind": 3, "twojmax": 8}),
]


def check(make, kw, rows, n_atoms):
    """Supercell rows against the conventional cell's rows, tiled (same atom order)."""
    cell_rows = dc.compute_pyxtal(*as_batch(make(1)), **kw)
    expected = np.tile(cell_rows, (n_atoms // len(cell_rows), 1))
    scale = max(np.abs(expected).max(), 1e-300)
    assert np.abs(rows - expected).max() <= 1e-10 * scale, "supercell rows differ from the cell's rows"


def main(quick=False):
    sizes = [64] if quick else [64, 512]
    print(f"{'setting':>18} {'crystal':>14} {'atoms':>6} {'width':>6} {'atoms/s':>12}")
    for label, kw in SETTINGS:
        for name, make in CRYSTALS:
            for n in sizes:
                structure = make(CUBIC[n])
                arrays = as_batch(structure)
                rows = dc.compute_pyxtal(*arrays, **kw)
                check(make, kw, rows, n)
                seconds = best_time(lambda: dc.compute_pyxtal(*arrays, **kw), repeats=2 if quick else 3,
                                    min_time=0.1 if quick else 0.3)
                print(f"{label:>18} {name:>14} {n:>6} {rows.shape[1]:>6} {n / seconds:>12.0f}")


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
