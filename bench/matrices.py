"""Matrix descriptor throughput: structures per second for the Coulomb, sine and
Ewald sum matrices with each permutation, at 8, 64, 108 and 256 atoms (108: a displaced
3 x 3 x 3 fcc Cu supercell; the others rock salt). With the test extension on the path it
also times the symmetric eigensolver alone on the Coulomb matrices of the same structures.
With --eigen only the "eigenspectrum" rows and the eigensolver are timed; --kind NAME (repeatable)
restricts the kinds. The sine rows of each size are checked against a plain numpy evaluation."""

import sys
import time

import numpy as np

import _descriptor_cpp as dc

try:
    import _descriptor_cpp_testing as dct
except ImportError:  # a build without the test extension
    dct = None

FCC = np.array([(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)])
KINDS = [("sine", 0), ("ewald", 1), ("coulomb", 2)]
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]
SIZES = {8: (1, 1, 1), 64: (2, 2, 2), 108: (3, 3, 3), 256: (2, 4, 4)}


def rocksalt(reps, a=5.64, jitter=0.05, seed=11):
    """A rock-salt supercell with slightly displaced atoms (no exact degeneracies)."""
    frac = np.vstack([FCC, np.mod(FCC + [0.5, 0, 0], 1.0)])
    shifts = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    positions = ((frac[None, :, :] + shifts[:, None, :]).reshape(-1, 3)) * a
    positions += np.random.default_rng(seed).normal(scale=jitter, size=positions.shape)
    numbers = np.tile([11] * 4 + [17] * 4, len(shifts)).astype(np.int32)
    return numbers, positions, np.diag(np.array(reps, float) * a)


def fcc(reps, a=3.615, jitter=0.05, seed=13):
    """A displaced fcc Cu supercell of 4 reps^3 atoms."""
    shifts = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    positions = ((FCC[None, :, :] + shifts[:, None, :]).reshape(-1, 3)) * a
    positions += np.random.default_rng(seed).normal(scale=jitter, size=positions.shape)
    numbers = np.full(len(positions), 29, np.int32)
    return numbers, positions, np.diag(np.array(reps, float) * a)


def batch_of(structure, count):
    numbers, positions, cell = structure
    n = len(numbers)
    return (np.tile(numbers, count), np.tile(positions, (count, 1)), np.tile(cell, (count, 1, 1)),
            np.ones((count, 3), np.int32), np.arange(count + 1, dtype=np.int64) * n)


def structures_per_second(n_atoms, kind, permutation, min_time=0.2, repeats=3):
    """Best of a few calls on a batch large enough to take about min_time."""
    structure = structure_of(n_atoms)
    count = 1
    while True:
        arrays = batch_of(structure, count)
        start = time.perf_counter()
        out = dc.compute_matrix(*arrays, n_atoms, permutation, kind=kind)
        elapsed = time.perf_counter() - start
        assert np.isfinite(out).all()
        if elapsed >= min_time or count >= 1 << 16:
            break
        count *= 2 if elapsed > min_time / 8 else 8
    for _ in range(repeats - 1):
        start = time.perf_counter()
        dc.compute_matrix(*arrays, n_atoms, permutation, kind=kind)
        elapsed = min(elapsed, time.perf_counter() - start)
    return count / elapsed


def structure_of(n_atoms):
    return (fcc if n_atoms == 108 else rocksalt)(SIZES[n_atoms])


def eigensolver_microseconds(n_atoms, min_time=0.1, repeats=5):
    """Best time of one call of the eigensolver's test entry point on a Coulomb matrix."""
    numbers, positions, _ = structure_of(n_atoms)
    a = dct.coulomb_matrix(numbers, positions)
    expected = np.linalg.eigvalsh(a)
    got = np.sort(dct.symmetric_eigenvalues(a))
    assert np.max(np.abs(got - expected)) <= 1e-14 * np.max(np.abs(expected))
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            dct.symmetric_eigenvalues(a)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / repeats:
            break
        calls *= 2
    best = elapsed / calls
    for _ in range(repeats - 1):
        start = time.perf_counter()
        for _ in range(calls):
            dct.symmetric_eigenvalues(a)
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e6


def sine_reference(structure, exponent=2.4):
    """The sine matrix from its definition, with sin(pi f) taken after removing the nearest integer."""
    numbers, positions, cell = structure
    z = numbers.astype(float)
    f = (positions[:, None, :] - positions[None, :, :]) @ np.linalg.inv(cell)
    s = np.sin(np.pi * (f - np.rint(f))) ** 2
    norm = np.linalg.norm(s @ cell, axis=-1)
    with np.errstate(divide="ignore"):
        m = np.where(norm > 1e-14, np.outer(z, z) / norm, 0.0)
    np.fill_diagonal(m, 0.5 * z ** exponent)
    return m


def check_sine(n_atoms):
    structure = structure_of(n_atoms)
    got = dc.compute_matrix(*batch_of(structure, 1), n_atoms, "none", kind=0).reshape(n_atoms, n_atoms)
    expected = sine_reference(structure)
    assert np.max(np.abs(got - expected) / np.abs(expected)) <= 1e-13


def main():
    chosen = [sys.argv[k + 1] for k, a in enumerate(sys.argv[:-1]) if a == "--kind"]
    kinds = [(name, kind) for name, kind in KINDS if not chosen or name in chosen]
    if any(name == "sine" for name, _ in kinds):
        for n in SIZES:
            check_sine(n)
    print(f"{'kind':<9}{'permutation':<15}" + "".join(f"{f'{n} atoms':>14}" for n in SIZES) + "   (structures/s)")
    permutations = ["eigenspectrum"] if "--eigen" in sys.argv else PERMUTATIONS
    for name, kind in kinds:
        for permutation in permutations:
            rates = [structures_per_second(n, kind, permutation) for n in SIZES]
            print(f"{name:<9}{permutation:<15}" + "".join(f"{rate:>14.4g}" for rate in rates))
    structure = rocksalt(SIZES[64])
    arrays = batch_of(structure, 64)
    start = time.perf_counter()
    dc.compute_coulomb_matrix(*arrays, 64, "eigenspectrum")
    print(f"compute_coulomb_matrix eigenspectrum, 64 atoms: {64 / (time.perf_counter() - start):.4g} structures/s")
    if dct is not None:
        sizes = [n for n in SIZES if n > 8]
        print("eigensolver alone, Coulomb matrix:" + "".join(f"{n:>6} atoms {eigensolver_microseconds(n):8.1f} us"
                                                           for n in sizes))


if __name__ == "__main__":
    main()
