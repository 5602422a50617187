#!/usr/bin/env python3
"""Summarises a loop timeline (TARNEL_LOOP_TIMELINE=file): per fused-node call
of a steady run, the loops it issued and, per loop, how long the host's pool
took to start every thread, how unevenly the threads finished, and how long
the issuing thread waited after the last task ended; per kernel of the call,
how long it ran, the serial time before its first loop and after its last,
and the binding's time before it; then, over all loops of the steady calls,
how many threads ran tasks of each loop, and how many tasks ran on the
thread that ran them in the call before.

usage: loop_timeline.py FILE [--skip-calls N]
Times in microseconds; medians over the repeated runs of the same call.

Columns: n tasks of the loop (a loop of more tasks than the record stamps is
marked "stamped S": threads are counted and timed on the first S tasks only,
so a thread that ran only later tasks shows as absent or late); gap the time
on the issuing thread between the previous loop's end (or the call's start)
and this loop's entry, work that runs on one thread only; first/all-started
the first and last thread's first task start after the entry; busy/thr the
task time per thread that ran any; finish-spread the last thread's last end
less the first thread's last end; join the entry of the issuer's return
after the last task ended; kept the share of the loop's stamped tasks that ran
on the same thread as in the previous call of the same place in the period
(what that thread wrote then is still in its own caches). Kernel rows: span
the kernel's own time; before the binding's time since the previous kernel
(or the call's start); pre and post the kernel's serial time before its
first loop and after its last; the call's last row "after" is the time from
the last kernel to the call's end.
The records live in room made before the run, so that a kernel that
allocates does not meet the heap's fresh pages the records would have taken
(the CNN stem's 7x7 kernel and the MaxPool after it took 20-40 us before
their loops in one call of five while the records grew as the run went)."""
import statistics
import sys
from collections import Counter, defaultdict


def read(path):
    hz, calls, loops, kernels = 0.0, [], [], []
    for line in open(path):
        f = line.split()
        if f[0] == "hz":
            hz = float(f[1])
        elif f[0] == "K":
            calls.append((int(f[1]), int(f[2]), int(f[3])))
        elif f[0] == "N":
            kernels.append((int(f[1]), int(f[2]), int(f[3])))
        elif f[0] == "L":
            issuer, entry, joined, n, stamped = int(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5])
            tasks = [(int(f[6 + 3 * i]), int(f[7 + 3 * i]), int(f[8 + 3 * i])) for i in range(stamped)]
            loops.append((issuer, entry, joined, n, tasks))
    return hz, calls, loops, kernels


def main():
    path = sys.argv[1]
    skip = int(sys.argv[sys.argv.index("--skip-calls") + 1]) if "--skip-calls" in sys.argv else 0
    hz, calls, loops, kernels = read(path)
    us = 1e6 / hz
    calls.sort(key=lambda c: c[1])
    loops.sort(key=lambda l: l[1])
    kernels.sort(key=lambda k: k[1])
    per_call = []
    for thr, b, e in calls:
        mine = [l for l in loops if l[0] == thr and b <= l[1] and l[2] <= e]
        ran = [k for k in kernels if k[0] == thr and b <= k[1] and k[2] <= e]
        per_call.append((thr, b, e, mine, ran))
    # Period: the smallest p such that the loop counts repeat with period p
    # over the last half of the calls.
    counts = [len(c[3]) for c in per_call]
    half = counts[len(counts) // 2:]
    period = 1
    for p in range(1, 64):
        if all(half[i] == half[i + p] for i in range(len(half) - p)):
            period = p
            break
    tail = per_call[skip:] if skip else per_call[len(per_call) // 2:]
    rows = defaultdict(lambda: defaultdict(list))
    joined_threads = Counter()
    last_threads = {}  # (place in the period, loop) -> thread per task in the previous call
    kept_total = [0, 0]
    base = len(per_call) - len(tail)
    for k, (thr, b, e, mine, ran) in enumerate(tail):
        r = rows[(base + k) % period]
        r["call"].append((e - b) * us)
        r["loops"].append(len(mine))
        r["in_loops"].append(sum(l[2] - l[1] for l in mine) * us)
        prev_end = b
        for j, (_, kb, ke) in enumerate(ran):
            r[f"N{j}.span"].append((ke - kb) * us)
            r[f"N{j}.before"].append((kb - prev_end) * us)
            inside = [l for l in mine if kb <= l[1] and l[2] <= ke]
            r[f"N{j}.loops"].append(len(inside))
            if inside:
                r[f"N{j}.pre"].append((inside[0][1] - kb) * us)
                r[f"N{j}.post"].append((ke - inside[-1][2]) * us)
            prev_end = ke
        if ran:
            r["after"].append((e - prev_end) * us)
        prev_end = b
        for j, (iss, entry, joined, n, tasks) in enumerate(mine):
            firsts, lasts = {}, {}
            for t, s, en in tasks:
                firsts[t] = min(firsts.get(t, s), s)
                lasts[t] = max(lasts.get(t, en), en)
            r[f"L{j}.gap"].append((entry - prev_end) * us)
            prev_end = joined
            r[f"L{j}.n"].append(n)
            r[f"L{j}.stamped"].append(len(tasks))
            if not tasks:
                continue
            if len(tasks) == n:
                joined_threads[len(firsts)] += 1
            last_end = max(lasts.values())
            busy = sum(en - s for _, s, en in tasks)
            r[f"L{j}.threads"].append(len(firsts))
            r[f"L{j}.total"].append((joined - entry) * us)
            r[f"L{j}.first_start"].append((min(firsts.values()) - entry) * us)
            r[f"L{j}.all_started"].append((max(firsts.values()) - entry) * us)
            r[f"L{j}.finish_spread"].append((last_end - min(lasts.values())) * us)
            r[f"L{j}.join"].append((joined - last_end) * us)
            r[f"L{j}.busy/thr"].append(busy * us / max(len(firsts), 1))
            threads = [t for t, _, _ in tasks]
            before = last_threads.get(((base + k) % period, j))
            if before and len(before) == len(threads):
                same = sum(a == b for a, b in zip(before, threads))
                r[f"L{j}.kept"].append(100.0 * same / len(threads))
                kept_total[0] += same
                kept_total[1] += len(threads)
            last_threads[((base + k) % period, j)] = threads
    print(f"period {period} calls; {len(tail)} calls summarised; tsc {hz / 1e9:.3f} GHz")
    for slot in sorted(rows):
        r = rows[slot]
        med = lambda k: statistics.median(r[k])
        print(f"call {slot}: {med('call'):.1f} us, loops {med('loops'):.0f}, in loops {med('in_loops'):.1f} us")
        j = 0
        while f"L{j}.n" in r:
            n, stamped = med(f"L{j}.n"), med(f"L{j}.stamped")
            line = f"   loop {j}: n {n:.0f}" + (f" stamped {stamped:.0f}" if stamped < n else "")
            line += f" gap {med(f'L{j}.gap'):.1f}"
            if r[f"L{j}.threads"]:
                line += (f" threads {med(f'L{j}.threads'):.0f} total {med(f'L{j}.total'):.1f}"
                         f" first {med(f'L{j}.first_start'):.1f} all-started {med(f'L{j}.all_started'):.1f}"
                         f" busy/thr {med(f'L{j}.busy/thr'):.1f} finish-spread {med(f'L{j}.finish_spread'):.1f}"
                         f" join {med(f'L{j}.join'):.1f}")
                if r[f"L{j}.kept"]:
                    line += f" kept {med(f'L{j}.kept'):.0f}%"
            print(line)
            j += 1
        j = 0
        while f"N{j}.span" in r:
            line = (f"   kernel {j}: span {med(f'N{j}.span'):.1f} before {med(f'N{j}.before'):.1f}"
                    f" loops {med(f'N{j}.loops'):.0f}")
            if r[f"N{j}.pre"]:
                line += f" pre {med(f'N{j}.pre'):.1f} post {med(f'N{j}.post'):.1f}"
            print(line)
            j += 1
        if r["after"]:
            print(f"   after the last kernel {med('after'):.1f}")
    if kept_total[1]:
        print(f"tasks on the thread that ran them in the call before: {100.0 * kept_total[0] / kept_total[1]:.1f}%")
    if joined_threads:
        print("threads running tasks, loops stamped whole: "
              + ", ".join(f"{t}: {c}" for t, c in sorted(joined_threads.items())))


if __name__ == "__main__":
    main()
