"""Pickled states, damaged by structure-aware mutations (the removal mode
flipped, slots moved, duplicated or out of range, header counters, text lines
and the generator text changed), are either refused with ValueError or give an
index that holds together under further use. Meant to run under the
sanitizers too, where a state that slips through shows as a memory error."""

import math
import random

import pytest

from _nearix import NearestNeighborsGNAT
from text_state import marked_slots, text_state


def any_length_distance(a, b):
    """A metric for points of any lengths (mutated states may mix them) that
    never raises."""
    try:
        d = sum((x - y) ** 2 for x, y in zip(a, b)) + abs(len(a) - len(b))
    except OverflowError:  # coordinates a damaged array made huge
        return math.inf
    return math.sqrt(d) if d == d else 0.0


def valid_state(seed, incremental):
    """A small deep tree with removal marks pending, and the leaf filter on."""
    rng = random.Random(seed)
    index = NearestNeighborsGNAT(degree=rng.choice([2, 3]), min_degree=1, max_degree=4, max_num_pts_per_leaf=3,
                                 removed_cache_size=40, incremental_removal=incremental, pivot_distances=2)
    index.set_distance_function(any_length_distance)
    index.set_seed(seed)
    handles = index.add_list([[rng.uniform(0, 10), rng.uniform(0, 10)] for _ in range(40)])
    rng.shuffle(handles)
    for removals, h in enumerate(handles, 1):  # until marks are pending: a removed pivot may rebuild without them
        index.remove(h)
        marks = len(marked_slots(index))
        if marks >= 3 or (marks and removals >= 12):
            break
    state = text_state(index)
    assert state[3], "no marks pending: pick another seed"
    return state


HEADER_VALUES = [0, 1, 2, 3, 40, 2**31, 2**32 - 1, 2**32, 2**63, 2**64 - 1]


def mutate_text(rng, text):
    lines = text.decode("latin-1").split("\n")
    kind = rng.randrange(6)
    at = rng.randrange(len(lines))
    if kind == 0:  # a header value
        at = rng.randrange(1, 10)
        label = lines[at].split(":")[0]
        lines[at] = f"{label}: {rng.choice(HEADER_VALUES + [rng.randrange(50)])}"
    elif kind == 1:  # a number anywhere
        words = lines[at].split(" ")
        spot = rng.randrange(len(words))
        words[spot] = rng.choice([str(rng.randrange(60)), "nan", "inf", "-1", "1e400", "", "x", "0"])
        lines[at] = " ".join(words)
    elif kind == 2:
        del lines[at]
    elif kind == 3:
        lines.insert(at, lines[rng.randrange(len(lines))])
    elif kind == 4:
        other = rng.randrange(len(lines))
        lines[at], lines[other] = lines[other], lines[at]
    else:  # a word dropped or added
        words = lines[at].split(" ")
        if words and rng.random() < 0.5:
            del words[rng.randrange(len(words))]
        else:
            words.insert(rng.randrange(len(words) + 1), str(rng.randrange(60)))
        lines[at] = " ".join(words)
    return "\n".join(lines).encode("latin-1")


def mutate_slots(rng, slots, stored):
    slots = list(slots)
    kind = rng.randrange(6)
    if kind == 0 and slots:
        del slots[rng.randrange(len(slots))]
    elif kind == 1 and slots:
        slots.append(rng.choice(slots))
    elif kind == 2 and slots:
        slots[rng.randrange(len(slots))] = rng.randrange(stored + 3)
    elif kind == 3:
        slots.append(rng.randrange(stored + 3))
    elif kind == 4:
        slots.append(rng.choice([2**32, 2**63, 2**64 - 1, 2**64, 2**70]))
    else:
        rng.shuffle(slots)
    return slots


def mutate_generator(rng, text):
    words = text.split(" ")
    kind = rng.randrange(4)
    if kind == 0:
        words[rng.randrange(len(words))] = str(rng.choice([0, 624, 625, 2**32 - 1, 2**32, rng.randrange(2**32)]))
    elif kind == 1:
        del words[rng.randrange(len(words))]
    elif kind == 2:
        words.append("1")
    else:
        return text[: rng.randrange(len(text))]
    return " ".join(words)


def mutate_kept(rng, levels, kept):
    """The leaf filter's fields: its level, or its distances cut, grown or changed."""
    kind = rng.randrange(4)
    if kind == 0:
        return rng.choice([0, 1, 3, 2**31, 2**32, 2**40]), kept
    if kind == 1:
        return levels, kept[: rng.randrange(len(kept) + 1)]
    if kind == 2:
        return levels, kept + bytes(rng.choice([1, 4, 8]))
    at = rng.randrange(max(len(kept), 1))
    return levels, kept[:at] + bytes([rng.randrange(256)]) + kept[at + 1:]


def mutate(rng, state):
    version, text, generator, slots, metric, incremental, levels, kept = state
    stored = text.count(b"\nN: ") + text.count(b"\n: ")  # a bound on the entry slots
    for _ in range(rng.choice([1, 1, 2, 3])):
        part = rng.random()
        if part < 0.15:
            incremental = not incremental
        elif part < 0.4:
            slots = mutate_slots(rng, slots, stored)
        elif part < 0.5:  # nearly always refused: rarer
            generator = mutate_generator(rng, generator)
        elif part < 0.6:
            levels, kept = mutate_kept(rng, levels, kept)
        else:
            text = mutate_text(rng, text)
    return (version, text, generator, slots, metric, incremental, levels, kept)


def exercise(index, rng):
    """Uses a restored index as a user would; it must hold together."""
    size = index.size()
    assert len(index.list()) == size
    handles = [h for n in range(60) if (h := index.handle(n)) is not None]
    index.nearest_k([5.0, 5.0], size + 1)
    index.nearest_r([5.0, 5.0], 4.0)
    if size:
        index.nearest([1.0, 1.0])
    again = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    again.__setstate__(index.__getstate__())  # what a restored index gives is a valid state
    assert again.size() == size
    removed = sum(index.remove(h) for h in rng.sample(handles, min(len(handles), 8)))
    assert index.size() == size - removed == len(index.list())
    index.add_list([[rng.uniform(0, 10), rng.uniform(0, 10)] for _ in range(rng.randrange(12))])
    index.add([rng.uniform(0, 10)])
    assert len(index.list()) == index.size()
    for h in rng.sample(handles, min(len(handles), 8)):
        index.remove(h)
    assert len(index.list()) == index.size()
    index.__getstate__()


@pytest.mark.parametrize("incremental", [False, True], ids=["default-removal", "incremental-removal"])
@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_states_are_refused_or_hold_together(seed, incremental):
    rng = random.Random(seed * 10 + incremental)
    base = valid_state(seed, incremental)
    outcomes = {"refused": 0, "restored": 0}
    for _ in range(300):
        state = mutate(rng, base)
        index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
        try:
            index.__setstate__(state)
        except ValueError:
            outcomes["refused"] += 1
            continue
        outcomes["restored"] += 1
        try:
            exercise(index, rng)
        except (IndexError, ValueError, RuntimeError) as e:
            # Errors the methods document (a saved-and-damaged tree may hold
            # points the search bounds hide), never a broken index.
            assert "Malformed" not in str(e)
    # both ways are taken
    assert min(outcomes.values()) > 10, outcomes


# The arrays of the current state format, by position in the state, with the
# size of their values.
ARRAYS = {1: 8, 3: 8, 5: 4, 6: 4, 7: 8, 8: 4, 9: 8, 10: 4, 11: 8, 12: 4, 13: 4}
WORDS = [0, 1, 2, 3, 7, 40, 2**31, 2**32 - 1]


def mutate_array(rng, data, width):
    """A byte flipped, a value replaced by a telling one, or the array cut or grown."""
    kind = rng.randrange(5)
    if kind == 0 and data:
        at = rng.randrange(len(data))
        return data[:at] + bytes([data[at] ^ (1 << rng.randrange(8))]) + data[at + 1:]
    if kind == 1 and len(data) >= width:
        at = rng.randrange(len(data) // width) * width
        value = rng.choice(WORDS).to_bytes(8, "little")[:width]
        return data[:at] + value + data[at + width:]
    if kind == 2:
        return data[: rng.randrange(len(data) + 1)]
    if kind == 3:
        return data[: len(data) - width * rng.randrange(1, 3)] if len(data) >= 2 * width else data + bytes(width)
    return data + bytes(rng.choice([1, width, 2 * width]))


@pytest.mark.parametrize("incremental", [False, True], ids=["default-removal", "incremental-removal"])
@pytest.mark.parametrize("seed", [1, 2])
def test_damaged_arrays_are_refused_or_hold_together(seed, incremental):
    rng = random.Random(seed * 10 + incremental)
    index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    index.__setstate__(valid_state(seed, incremental))
    base = index.__getstate__()
    outcomes = {"refused": 0, "restored": 0}
    for _ in range(300):
        state = list(base)
        for _ in range(rng.choice([1, 1, 2])):
            at = rng.choice(list(ARRAYS))
            state[at] = mutate_array(rng, state[at], ARRAYS[at])
        index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
        try:
            index.__setstate__(tuple(state))
        except ValueError as e:
            assert str(e).startswith(("Malformed index state: ", "Not a pickled"))
            outcomes["refused"] += 1
            continue
        outcomes["restored"] += 1
        try:
            exercise(index, rng)
        except (IndexError, ValueError, RuntimeError) as e:
            assert "Malformed" not in str(e)
    assert min(outcomes.values()) > 10, outcomes
