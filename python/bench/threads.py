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

# Ctrl-C: SIGINT sent from another thread 0.3 s into a run, and the time
# until the call raises KeyboardInterrupt (the engine stops at its next
# report; the line of sight's preparation of the terrain comes before its
# first).
import signal  # noqa: E402

for method in ("los", "walk"):
    for rep in range(2):
        sent = {}

        def interrupt():
            time.sleep(0.3)
            sent["at"] = time.perf_counter()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        sender = threading.Thread(target=interrupt)
        sender.start()
        try:
            harnolt.viewshed(big, observers[0], method=method, threads=2)
            print(f"{method}: done before the signal")
        except KeyboardInterrupt:
            print(f"{method}: KeyboardInterrupt {1000 * (time.perf_counter() - sent['at']):.0f} ms after SIGINT")
        sender.join()
