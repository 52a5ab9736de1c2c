"""NEP throughput: atoms per second on rocksalt NaCl (two types) with a model of typical size.

The model (written to a temporary file): version 4, Na and Cl, radial cutoff 6, angular cutoff 4,
n_max 4 4, basis_size 8 8, l_max 4 with the four-body term, 30 neurons: 5 + 5 * 5 = 30 features.
Both neighbour modes (num_threads 0: one list for the batch; 1: one list per structure) are timed
on 64, 512 and 4096 atoms, once as one structure and once as a batch of 64-atom structures.
Correctness checks: the two modes give identical rows, and every supercell gives the rows of its
64-atom cell.

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/nep.py
"""

import os
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads beside the timed calls

import numpy as np

import _descriptor_cpp as dc
from crystals import as_batch, best_time, rocksalt_nacl

N_MAX, BASIS, L_MAX, N1, TYPES = (4, 4), (8, 8), 4, 30, 2
FEATURES = N_MAX[0] + 1 + (L_MAX + 1) * (N_MAX[1] + 1)


def model_text(seed=11):
    """A version 4 model file: header lines, then network weights, bias, coefficients and q_scaler."""
    rng = np.random.default_rng(seed)
    network = N1 * (FEATURES + 2) * TYPES
    radial = (N_MAX[0] + 1) * (BASIS[0] + 1) * TYPES ** 2
    angular = (N_MAX[1] + 1) * (BASIS[1] + 1) * TYPES ** 2
    block = np.concatenate([rng.uniform(-1, 1, network + 1 + radial + angular), rng.uniform(0.5, 2.0, FEATURES)])
    header = ["nep4 2 Na Cl", "cutoff 6.0 4.0 100 60", f"n_max {N_MAX[0]} {N_MAX[1]}",
              f"basis_size {BASIS[0]} {BASIS[1]}", f"l_max {L_MAX} 1 0", f"ANN {N1} 0"]
    return "\n".join(header + [repr(float(v)) for v in block]) + "\n"


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "nacl.txt")
        with open(path, "w") as f:
            f.write(model_text())
        calcs = {}
        for threads in (0, 1):
            o = dc.NepOptions()
            o.model_path, o.num_threads = path, threads
            calcs[threads] = dc.NepCalculator(o)
    assert calcs[0].feature_count == FEATURES

    cell_rows = calcs[0].compute(*as_batch(rocksalt_nacl(2)))
    print(f"{'structure':<16}{'atoms':>7}{'batch':>7}{'threads':>9}{'seconds':>11}{'atoms/s':>11}{'us/atom':>10}")
    for reps in (2, 4, 8):
        structure = rocksalt_nacl(reps)
        n = len(structure[0])
        for label, args in (("one structure", as_batch(structure)),
                            ("64-atom cells", as_batch(*[rocksalt_nacl(2)] * (n // 64)))):
            rows = {threads: calc.compute(*args) for threads, calc in calcs.items()}
            assert np.array_equal(rows[0], rows[1])
            assert rows[0].shape == (n, FEATURES) and np.all(np.isfinite(rows[0]))
            np.testing.assert_allclose(rows[0], np.tile(cell_rows, (n // 64, 1)), rtol=1e-10, atol=1e-12)
            for threads, calc in calcs.items():
                seconds = best_time(lambda: calc.compute(*args), repeats=3, min_time=0.2)
                print(f"{'NaCl ' + label:<16}{n:>7}{len(args[4]) - 1:>7}{threads:>9}{seconds:>11.4f}"
                      f"{n / seconds:>11.0f}{1e6 * seconds / n:>10.2f}")


if __name__ == "__main__":
    main()
