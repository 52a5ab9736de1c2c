"""Crystal builders shared by the benchmarks (standalone: no test imports)."""

import numpy as np

FCC = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])


def _cubic(numbers, frac, a, reps):
    """A supercell of a cubic cell; reps is a count or one count per axis."""
    reps = (reps,) * 3 if np.isscalar(reps) else tuple(reps)
    shifts = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])],
                      dtype=float)
    frac_all = (frac[None, :, :] + shifts[:, None, :]).reshape(-1, 3)
    cell = np.diag(np.asarray(reps, dtype=float) * a)
    return np.tile(numbers, len(shifts)).astype(np.int32), frac_all * a, cell


def diamond_si(reps, a=5.43):
    frac = np.vstack([FCC, FCC + 0.25])
    return _cubic(np.full(8, 14), frac, a, reps)


def rocksalt_nacl(reps, a=5.64):
    frac = np.vstack([FCC, np.mod(FCC + [0.5, 0, 0], 1.0)])
    return _cubic(np.array([11] * 4 + [17] * 4), frac, a, reps)


def fcc_cu(reps, a=3.615):
    return _cubic(np.full(4, 29), FCC, a, reps)


def alloy(reps, a=3.6, species=(13, 26, 28, 29), seed=7):
    """A four-species fcc random alloy with small displacements; reps as for the cubic crystals
    ((2, 2, 4), (4, 4, 8) and (8, 8, 16) give 64, 512 and 4096 atoms)."""
    numbers, positions, cell = _cubic(np.full(4, 29), FCC, a, reps)
    rng = np.random.default_rng(seed)
    numbers = rng.choice(np.asarray(species, dtype=np.int32), size=len(numbers))
    return numbers, positions + rng.normal(scale=0.05, size=positions.shape), cell


def triclinic(reps, seed=3):
    rng = np.random.default_rng(seed)
    cell0 = np.array([[4.2, 0.0, 0.0], [1.3, 3.9, 0.0], [-0.8, 1.1, 4.6]])
    frac = rng.random((6, 3))
    shifts = np.array([(i, j, k) for i in range(reps) for j in range(reps) for k in range(reps)], dtype=float)
    frac_all = (frac[None] + shifts[:, None]).reshape(-1, 3)
    return np.full(len(frac_all), 6, np.int32), frac_all @ cell0, cell0 * reps


def unwrapped_frame(reps, seed=5):
    """Diamond Si with every atom moved by a random number of lattice vectors."""
    numbers, positions, cell = diamond_si(reps)
    rng = np.random.default_rng(seed)
    return numbers, positions + rng.integers(-2, 3, (len(numbers), 3)) @ cell, cell


def with_atoms(make, n_atoms):
    """The smallest cubic supercell of `make` with at least n_atoms atoms."""
    reps = 1
    while len(make(reps)[0]) < n_atoms:
        reps += 1
    return make(reps)


def as_batch(*structures):
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures], dtype=float)
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def interleaved_best_times(fns, rounds=5, min_time=0.2):
    """Best seconds per call of each function over rounds of at least min_time each, the rounds
    alternating between the functions, so that a change of load on a shared machine falls on all
    of them alike; one call of each first warms per-thread caches."""
    import time

    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            calls, start = 0, time.perf_counter()
            while True:
                fn()
                calls += 1
                elapsed = time.perf_counter() - start
                if elapsed >= min_time:
                    break
            best[k] = min(best[k], elapsed / calls)
    return best


def best_time(fn, repeats=3, min_time=0.3):
    """Best seconds per call over a few rounds of at least min_time each (the machine may be
    shared); one call first warms per-thread caches."""
    return interleaved_best_times([fn], rounds=repeats, min_time=min_time)[0]
