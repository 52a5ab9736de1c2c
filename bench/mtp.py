"""MTP throughput: atoms per second for the built-in moment tensor descriptors of ranks 2 to 5 and for an
MLIP-2 potential of typical size (4 radial functions of 8 Chebyshev degrees, 90 basic moments up to rank 4,
contracted into true scalars) and an MLIP-4 potential of the same radial basis (scalars and contractions
of two and three tensors), on diamond Si and a four-species random alloy at 64, 512 and 4096 atoms,
cutoff 5. The check inside: rows of a rotated copy of each structure agree with the rows of the structure.
First, the time to read MLIP-4 potentials of the largest bases in use (levels up to 28, is_orth up to 14).

Run with the built module on PYTHONPATH:  PYTHONPATH=build/dev-NAME/python python bench/mtp.py [--quick]
"""

import itertools
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _descriptor_cpp as dc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crystals import alloy, best_time, diamond_si  # noqa: E402

MIN_DIST, MAX_DIST = 1.0, 5.0
CUBIC = {64: 2, 512: 4, 4096: 8}
ALLOY = {64: (2, 2, 4), 512: (4, 4, 8), 4096: (8, 8, 16)}
CASES = [
    ("diamond Si", [14], lambda n: diamond_si(CUBIC[n])),
    ("alloy (4 sp.)", [13, 26, 28, 29], lambda n: alloy(ALLOY[n])),
]


def potential_text(species_count, funcs=4, size=8, seed=3):
    """An MLIP-2 potential: basic moments of rank 0 to 2 for every radial function and of rank 3 and 4 for
    the first two, contracted over their tensor indices (multiplicities as the mult column)."""
    rng = np.random.default_rng(seed)
    tensors = {rank: [abc for abc in itertools.product(range(rank + 1), repeat=3) if sum(abc) == rank]
               for rank in range(5)}
    basic, where = [], {}
    for mu in range(funcs):
        for rank in range(5 if mu < 2 else 3):
            for abc in tensors[rank]:
                where[mu, abc] = len(basic)
                basic.append((mu,) + abc)
    times, mapping = [], [where[mu, (0, 0, 0)] for mu in range(funcs)]
    k = len(basic)
    from math import factorial
    for rank in range(1, 5):
        for mu, nu in itertools.combinations_with_replacement(range(funcs), 2):
            if (mu, tensors[rank][0]) not in where or (nu, tensors[rank][0]) not in where:
                continue
            for a, b, c in tensors[rank]:
                mult = factorial(rank) // (factorial(a) * factorial(b) * factorial(c))
                times.append((where[mu, (a, b, c)], where[nu, (a, b, c)], mult, k))
            mapping.append(k)
            k += 1
    for first, second in zip(mapping[funcs:-1:2], mapping[funcs + 1::2]):
        times.append((first, second, 1, k))
        mapping.append(k)
        k += 1
    lines = ["MTP", "version = 1.1.0", "potential_name = bench", f"species_count = {species_count}",
             "potential_tag =", "radial_basis_type = RBChebyshev", f"\tmin_dist = {MIN_DIST}",
             f"\tmax_dist = {MAX_DIST}", f"\tradial_basis_size = {size}", f"\tradial_funcs_count = {funcs}",
             "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            lines += ["\t\t\t{" + ", ".join(repr(float(v)) for v in rng.uniform(-1, 1, size)) + "}"
                      for _ in range(funcs)]
    rows = lambda rs: "{" + ", ".join("{" + ", ".join(str(v) for v in r) + "}" for r in rs) + "}"
    lines += [f"alpha_moments_count = {k}", f"alpha_index_basic_count = {len(basic)}",
              f"alpha_index_basic = {rows(basic)}", f"alpha_index_times_count = {len(times)}",
              f"alpha_index_times = {rows(times)}", f"alpha_scalar_moments = {len(mapping)}",
              "alpha_moment_mapping = {" + ", ".join(str(v) for v in mapping) + "}"]
    return "\n".join(lines) + "\n", (len(basic), len(times), k)


def mlip4_text(species_count, funcs=4, size=8, seed=5, is_orth=False):
    """An MLIP-4 potential with a Chebyshev basis: the scalars of every radial function, the contractions
    of two tensors of rank 1 and 2, and of three rank-2 tensors contracted pairwise."""
    import json
    functions = [[mu, 0] for mu in range(funcs)]
    for mu, nu in itertools.combinations_with_replacement(range(funcs), 2):
        functions += [[mu, nu, r, r, r, r] for r in (1, 2)]
    for mu, nu, la in itertools.combinations_with_replacement(range(funcs), 3):
        functions.append([mu, nu, la, 2, 1, 1, 1, 2, 1, 1, 1, 2])
    rng = np.random.default_rng(seed)
    params = list(rng.uniform(-1, 1, species_count ** 2 * funcs * size + species_count + len(functions)))
    doc = {"PairDescriptorPot": {"species_order": list(range(species_count)), "params": params,
                                 "radial_basis": ["RadialBasisChebyshev", {"basis_size": size,
                                                                           "mindist": MIN_DIST,
                                                                           "maxdist": MAX_DIST}]},
           "mtp_basis": {"is_orth": is_orth, "basis_functions": functions}}
    return json.dumps(doc), len(functions)


def rotation(seed=11):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def run(label, calc, make, sizes):
    for n in sizes:
        numbers, positions, cell = make(n)
        assert len(numbers) == n
        args = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, n], np.int64))
        rows = calc.compute(*args)
        q = rotation()
        turned = calc.compute(numbers, positions @ q.T, (cell @ q.T)[None], *args[3:])
        scale = np.abs(rows).max()
        assert rows.shape == (n, calc.feature_count) and np.all(np.isfinite(rows))
        assert np.abs(turned - rows).max() <= 1e-10 * scale, "rows change under a rotation"
        seconds = best_time(lambda: calc.compute(*args), repeats=3 if n < 4096 else 1, min_time=0.2)
        print(f"{label:<44}{n:>7}{calc.feature_count:>10}{seconds:>11.4f}{n / seconds:>11.0f}"
              f"{1e6 * seconds / n:>10.1f}")


def loaded(species, text, name):
    """A calculator of the potential `text`, read from a file named `name`."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        o = dc.MtpOptions()
        o.species, o.potential_path = species, path
        return dc.MtpCalculator(o)


def reading_large_bases():
    """Seconds to read MLIP-4 potentials of the largest bases in use (tests/mlip4_helpers.large_basis), and
    the work of building them as a share of the build budget (when the test extension is there). The check
    inside: without is_orth every scalar function gives a column."""
    import json
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from mlip4_helpers import large_basis
    try:
        import _descriptor_cpp_testing as dct
    except ImportError:
        dct = None
    print(f"{'MLIP-4 basis':<44}{'functions':>10}{'features':>10}{'seconds':>11}{'budget %':>10}")
    for level, is_orth in ((20, False), (24, False), (28, False), (12, True), (14, True)):
        functions = large_basis(level)
        doc = {"PairDescriptorPot": {"species_order": [0], "params": [0.1] * (8 * 8 + 1 + len(functions)),
                                     "radial_basis": ["RadialBasisChebyshev", {"basis_size": 8,
                                                                               "mindist": MIN_DIST,
                                                                               "maxdist": MAX_DIST}]},
               "mtp_basis": {"is_orth": is_orth, "basis_functions": functions}}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "large.json")
            with open(path, "w") as f:
                json.dump(doc, f)
            o = dc.MtpOptions()
            o.species, o.potential_path = [14], path
            calc = dc.MtpCalculator(o)
            seconds = best_time(lambda: dc.MtpCalculator(o), repeats=3, min_time=0.2)
            share = dct.mlip4_read(path)["build_work"] / dct.mlip4_build_budget if dct else float("nan")
        n_scalar = sum(1 for f in {tuple(f) for f in functions}
                       if len(f) > 2 or f[1] == 0)  # all but the leaves of a positive rank
        assert is_orth or calc.feature_count == n_scalar, "a scalar function without its column"
        label = f"level {level}" + (", is_orth" if is_orth else "")
        print(f"{label:<44}{len(functions):>10}{calc.feature_count:>10}{seconds:>11.4f}{100 * share:>10.2f}")


def main():
    sizes = (64, 512) if "--quick" in sys.argv else (64, 512, 4096)
    reading_large_bases()
    print(f"{'case':<44}{'atoms':>7}{'features':>10}{'seconds':>11}{'atoms/s':>11}{'us/atom':>10}")
    for name, species, make in CASES:
        for rank in (2, 3, 4, 5):
            o = dc.MtpOptions()
            o.species, o.min_dist, o.max_dist, o.max_rank = species, MIN_DIST, MAX_DIST, rank
            run(f"{name}, built-in rank {rank}", dc.MtpCalculator(o), make, sizes)
        text, (n_basic, n_times, n_moments) = potential_text(len(species))
        run(f"{name}, MLIP-2 ({n_basic} basic, {n_times} times)", loaded(species, text, "bench.mtp"), make, sizes)
        text, n_functions = mlip4_text(len(species))
        calc = loaded(species, text, "bench.json")
        run(f"{name}, MLIP-4 ({n_functions} basis functions)", calc, make, sizes)


if __name__ == "__main__":
    main()
