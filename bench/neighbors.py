"""Neighbour-graph throughput: pairs and atoms per second on growing supercells.

With `--threads K` it also runs, after that table, K Python threads at once, each on its own
4096-atom structure (cutoff 5), and prints the throughput of the K threads relative to one thread.
"""

import argparse
import threading
import time

import numpy as np

import _descriptor_cpp as dc
from crystals import best_time, diamond_si, fcc_cu, triclinic, unwrapped_frame

CASES = [("diamond Si", diamond_si), ("fcc Cu", fcc_cu), ("triclinic", triclinic), ("unwrapped MD", unwrapped_frame)]


def main():
    print(f"{'structure':<14}{'cutoff':>7}{'atoms':>8}{'pairs':>11}{'pairs/s':>12}{'atoms/s':>12}")
    for name, make in CASES:
        for cutoff in (3.0, 5.0, 8.0):
            for reps in (2, 4, 8):
                numbers, positions, cell = make(reps)
                if len(numbers) > 5000 and cutoff > 5.0:
                    continue
                call = lambda: dc.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff)
                result, seconds = call(), best_time(call, repeats=2, min_time=0.2)
                pairs = int(result[0][-1])
                assert np.all(result[4] <= cutoff * cutoff)
                print(f"{name:<14}{cutoff:>7.1f}{len(numbers):>8}{pairs:>11}"
                      f"{pairs / seconds:>12.3g}{len(numbers) / seconds:>12.3g}")
    compare_frames()


def one_atom_far(reps, cells=60):
    """Diamond Si with one atom moved `cells` cells along the diagonal."""
    numbers, positions, cell = diamond_si(reps)
    positions = positions.copy()
    positions[0] += cells * (cell[0] + cell[1] + cell[2])
    return numbers, positions, cell


def compare_frames():
    """The same crystal wrapped and unwrapped: same pairs, about the same cost."""
    print()
    print(f"{'frame':<22}{'cutoff':>7}{'atoms':>8}{'pairs':>11}{'seconds':>11}{'vs wrapped':>12}")
    for cutoff in (3.0, 5.0):
        for reps in (4, 8):
            wrapped = diamond_si(reps)
            frames = [("wrapped", wrapped), ("unwrapped MD", unwrapped_frame(reps)),
                      ("one atom 60 cells out", one_atom_far(reps))]
            base = None
            for name, (numbers, positions, cell) in frames:
                call = lambda: dc.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff)
                result, seconds = call(), best_time(call, repeats=3, min_time=0.2)
                pairs = int(result[0][-1])
                if base is None:
                    base = (pairs, seconds)
                assert pairs == base[0], (name, pairs, base[0])
                print(f"{name:<22}{cutoff:>7.1f}{len(numbers):>8}{pairs:>11}{seconds:>11.4f}"
                      f"{seconds / base[1]:>12.2f}")


def calls_per_second(structures, cutoff, seconds=1.0):
    """Calls per second of len(structures) threads, each building the graph of its own structure
    over and over for about `seconds`."""
    pbc = np.ones(3, np.int32)
    counts = [0] * len(structures)
    start_line = threading.Barrier(len(structures) + 1)
    stop = threading.Event()

    def run(k):
        numbers, positions, cell = structures[k]
        start_line.wait()
        while not stop.is_set():
            dc.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)
            counts[k] += 1

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(structures))]
    for t in threads:
        t.start()
    start_line.wait()
    start = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def threaded(n_threads, cutoff=5.0, rounds=3):
    print(f"== {n_threads} Python threads at once, 4096 atoms each, cutoff {cutoff}")
    for name, make in CASES:
        structures = []
        for k in range(n_threads):
            numbers, positions, cell = make(8)
            # Each thread has its own structure: the same crystal, moved rigidly.
            structures.append((numbers, positions + 0.01 * k, cell))
        reference = dc.build_neighbor_graph(*structures[0], np.ones(3, np.int32), cutoff)
        for s in structures[1:]:
            other = dc.build_neighbor_graph(*s, np.ones(3, np.int32), cutoff)
            assert other[0][-1] == reference[0][-1] and np.all(other[4] <= cutoff * cutoff)
        one = max(calls_per_second(structures[:1], cutoff) for _ in range(rounds))
        many = max(calls_per_second(structures, cutoff) for _ in range(rounds))
        print(f"{name:<14}{len(structures[0][0]):>6} atoms  1 thread {one:8.1f} calls/s  "
              f"{n_threads} threads {many:8.1f} calls/s  ratio {many / one:5.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=0, help="also run this many Python threads at once")
    args = parser.parse_args()
    main()
    if args.threads > 1:
        threaded(args.threads)
