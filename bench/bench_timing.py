"""Timing: batches of queries, rounds, and the cost floors of the Python callable."""

from __future__ import annotations

import collections
import gc
import itertools
import math
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable




HERE = Path(__file__).resolve().parent
ROOT = HERE.parent



@dataclass
class Timing:
    items: int  # queries timed (or points, for a build)
    calls: int
    seconds: float
    found: int = 0  # points returned in total (nearest_r)

    @property
    def us(self) -> float:
        return self.seconds / self.items * 1e6

    @property
    def calls_per_item(self) -> float:
        return self.calls / self.items


def clock(work: Callable[[], object]) -> float:
    gc.collect()
    t0 = time.perf_counter()
    work()
    return time.perf_counter() - t0


def timed_batches(run: Callable[[list], list], queries: list, take: Callable[[], int], budget: int, first: int):
    """Times run() over the first `first` queries, then over the rest when
    all of them would stay within `budget` calls at the rate of the first
    ones. Returns the timing, the answers of the timed queries, and a function
    that runs those queries again."""
    first = min(first, len(queries))
    take()
    gc.collect()
    t0 = time.perf_counter()
    answers = run(queries[:first])
    seconds = time.perf_counter() - t0
    calls = take()
    timed = queries[:first]
    if first < len(queries) and calls * len(queries) <= budget * first:
        gc.collect()
        t0 = time.perf_counter()
        answers += run(queries[first:])
        seconds += time.perf_counter() - t0
        calls += take()
        timed = queries
    return Timing(len(answers), calls, seconds), answers, lambda: run(timed)


def best_of(run: Callable[[], Any], rounds: int = 3) -> tuple[float, Any]:
    """The shortest of `rounds` runs of run(), in seconds, each after a
    garbage collection, and the last run's answer."""
    best, answer = math.inf, None
    for _ in range(rounds):
        gc.collect()
        t0 = time.perf_counter()
        answer = run()
        best = min(best, time.perf_counter() - t0)
    return best, answer


def rounds_for(seconds: float, spend: float) -> int:
    """Rounds of a measurement whose first round took `seconds`: as many as
    fit in `spend` seconds, from one to five."""
    return max(1, min(5, int(spend / max(seconds, 1e-9))))


def shortest_of_rounds(first: float, again: Callable[[], object], spend: float) -> float:
    """The shortest of a first timing and of repeats of it, as many as fit."""
    times = [first]
    for _ in range(rounds_for(first, spend) - 1):
        times.append(clock(again))
    return min(times)


@dataclass
class Floors:
    prebuilt: float  # seconds, scaled to _nearix's calls
    fresh: float
    sampled: bool  # measured on another number of calls and scaled
    rounds: int = 1


def against_floors(
    timing: Timing, again: Callable[[], object], f: Callable, take: Callable[[], int],
    firsts: list, seconds: list, firsts_t: list, seconds_t: list, args,
) -> Floors:
    """The two floors of one of _nearix's measurements: the callable alone,
    timing.calls times, over pairs taken in turn from (firsts, seconds): once
    on those pre-built lists, once on two fresh lists per call built from the
    matching tuples. A floor is measured on at least args.floor_least and at
    most args.floor_cap calls and scaled to timing.calls. _nearix and the
    floors are then measured again in turn, as many rounds as fit in
    args.spend seconds (five at most), and each keeps its shortest time;
    timing.seconds is updated."""
    calls = timing.calls
    m = max(args.floor_least, min(calls, args.floor_cap))
    a = list(itertools.islice(itertools.cycle(firsts), m))
    b = list(itertools.islice(itertools.cycle(seconds), m))
    at = list(itertools.islice(itertools.cycle(firsts_t), m))
    bt = list(itertools.islice(itertools.cycle(seconds_t), m))
    drain = collections.deque

    def prebuilt():
        drain(map(f, a, b), maxlen=0)

    def fresh():
        drain(map(f, map(list, at), map(list, bt)), maxlen=0)

    own, pre, new = [timing.seconds], [clock(prebuilt)], [clock(fresh)]
    rounds = rounds_for(own[0] + pre[0] + new[0], args.spend)
    for _ in range(rounds - 1):
        own.append(clock(again))
        pre.append(clock(prebuilt))
        new.append(clock(fresh))
    take()
    timing.seconds = min(own)
    scale = calls / m
    return Floors(min(pre) * scale, min(new) * scale, m != calls, rounds)


class FloorLoops:
    """The callable alone over pairs taken in turn from (firsts, seconds):
    on those pre-built lists, and on two fresh lists per call built by list()
    from the matching tuples. Each loop is run by C: map over two argument
    lists, drained by a zero-length deque."""

    def __init__(self, f: Callable, firsts: list, seconds: list, firsts_t: list, seconds_t: list, calls: int,
                 offset: int = 0) -> None:
        def turn(items, start):
            return list(itertools.islice(itertools.cycle(items), start, start + calls))

        self.f = f
        self.a, self.b = turn(firsts, 0), turn(seconds, offset)
        self.at, self.bt = turn(firsts_t, 0), turn(seconds_t, offset)

    def prebuilt(self) -> None:
        collections.deque(map(self.f, self.a, self.b), maxlen=0)

    def fresh(self) -> None:
        collections.deque(map(self.f, map(list, self.at), map(list, self.bt)), maxlen=0)


def time_queries_against_floors(
    op: Callable, f: Callable, qids: list, qrows: list, qlists: list, qtuples: list, lists: list, tuples: list,
    take: Callable[[], int], args,
) -> tuple[Timing, Floors, list]:
    """Times _nearix over the queries one by one and, after every stretch of
    about args.chunk_calls calls, the two floors for exactly the calls of that
    stretch (at most args.floor_cap of them, then scaled), so that _nearix
    and its floors share the machine's state of the moment. The first
    args.first_queries queries are always timed; the rest only when all of
    them would stay within args.budget calls at the rate of the first ones.
    Rounds are repeated while they fit in args.spend seconds (five at most),
    each stretch keeping its shortest times. Returns the timing, the floors
    and the answers of the timed queries (from the first round)."""
    answers = []
    stretches = []  # [query ids, calls, [own times], [pre-built], [fresh]]
    offset = 0

    def floors_for(ids, calls):
        nonlocal offset
        m = min(calls, args.floor_cap)
        loops = FloorLoops(f, [qlists[i] for i in ids], lists, [qtuples[i] for i in ids], tuples, m, offset)
        offset = (offset + m) % len(lists)
        scale = calls / m
        pre = clock(loops.prebuilt) * scale
        new = clock(loops.fresh) * scale
        take()
        return pre, new

    limit = len(qids)
    take()
    i = 0
    while i < limit:
        ids, own, calls = [], 0.0, 0
        while i < limit and calls < args.chunk_calls:
            qi = qids[i]
            t0 = time.perf_counter()
            ans = op(qrows[qi])
            own += time.perf_counter() - t0
            calls += take()
            answers.append((qi, ans))
            ids.append(qi)
            i += 1
            if i == min(args.first_queries, limit):
                break
        pre, new = floors_for(ids, calls)
        stretches.append([ids, calls, [own], [pre], [new]])
        if i == min(args.first_queries, limit) and i < limit:
            made = sum(st[1] for st in stretches)
            if made * len(qids) > args.budget * i:
                limit = i
    first_round = sum(st[2][0] + st[3][0] + st[4][0] for st in stretches)
    rounds = rounds_for(first_round, args.spend)
    for _ in range(rounds - 1):
        for st in stretches:
            t0 = time.perf_counter()
            for qi in st[0]:
                op(qrows[qi])
            st[2].append(time.perf_counter() - t0)
            take()
            pre, new = floors_for(st[0], st[1])
            st[3].append(pre)
            st[4].append(new)
    timing = Timing(len(answers), sum(st[1] for st in stretches), sum(min(st[2]) for st in stretches))
    floors = Floors(sum(min(st[3]) for st in stretches), sum(min(st[4]) for st in stretches),
                    any(st[1] > args.floor_cap for st in stretches), rounds)
    return timing, floors, answers
