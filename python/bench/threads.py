"""Two Python threads calling harnolt.viewshed at once against the same two
calls one after the other: with the GIL released they overlap.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/threads.py
"""

import os
import threading
import time

import numpy as np

import harnolt

big = (np.random.default_rng(7).random((3000, 3000)) * 50).astype(np.float32)
observers = [(1500, 1500), (1000, 2000)]


def one(o):
    harnolt.viewshed(big, o, threads=4)


print(f"3000 x 3000, line of sight, 4 engine threads a call, {os.cpu_count()} cores (shared machine)")
for rep in range(3):
    t = time.perf_counter()
    one(observers[0])
    alone = time.perf_counter() - t
    threads = [threading.Thread(target=one, args=(o,)) for o in observers]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    together = time.perf_counter() - t
    t = time.perf_counter()
    for o in observers:
        one(o)
    in_turn = time.perf_counter() - t
    print(f"one call {alone:.2f} s; two threads at once {together:.2f} s ({together / alone:.2f}x one); "
          f"two in turn {in_turn:.2f} s ({in_turn / alone:.2f}x)")
