"""Points of different lengths: words as lists of code points under the edit
(Levenshtein) distance, which is a metric, for spelling suggestions.

The index never compares lengths or coordinates itself; the distance function
decides everything, so each point may have its own length."""

import random
import string
from collections.abc import Sequence

from nearix import NearestNeighborsGNAT

WORDS = """
about above across action active actual address advance advice affect afford
after again against agent agree ahead allow almost alone along already also
although always amount analysis ancient anger angle animal annual another
answer anxiety anybody apart appeal appear apple apply approach approve area
argue around arrange arrive article artist aside assume attack attempt attend
author avoid award aware balance basic battle beach bear beautiful because
become before begin behavior behind believe benefit better between beyond
bridge bright bring brother budget build burden business button camera campaign
capital career careful carry category cause celebrate center central century
certain chair challenge chance change chapter character charge check choice
choose church circle citizen claim class clear climate close coach coffee
collect college color column combine comfort common compare complete computer
concern condition conference confirm connect consider constant contain content
control correct country couple courage course create credit crowd culture
spelling spell spelled spine spinning spirit splendid
""".split()


def code_points(word: str) -> list[int]:
    return [ord(c) for c in word]


def word_of(point: list[float]) -> str:
    return "".join(chr(int(c)) for c in point)


def edit_distance(a: Sequence[float], b: Sequence[float]) -> int:
    """Insertions, deletions and substitutions turning a into b."""
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def main() -> None:
    index = NearestNeighborsGNAT(degree=6, max_num_pts_per_leaf=10)
    index.set_distance_function(edit_distance)
    index.add_list([code_points(w) for w in WORDS])  # point i is WORDS[i]

    for typo in ["speling", "beleive", "adress", "acros", "computr", "spirt"]:
        numbers, points = index.nearest_r(code_points(typo), 2)
        close = [word_of(list(p)) for p in points]
        print(f"{typo!r}: within two edits: {', '.join(close) or '(none)'}")

    # Against a scan of every word, for random strings of random length.
    rng = random.Random(3)
    for _ in range(100):
        query = code_points("".join(rng.choices(string.ascii_lowercase[:8], k=rng.randint(1, 9))))
        distances = sorted(edit_distance(query, code_points(w)) for w in WORDS)
        numbers, _ = index.nearest_k(query, 4)
        assert [edit_distance(query, code_points(WORDS[i])) for i in numbers] == distances[:4]
        numbers, _ = index.nearest_r(query, 3)
        assert sorted(WORDS[i] for i in numbers) == sorted(
            w for w in WORDS if edit_distance(query, code_points(w)) <= 3)
    print(f"100 random queries over {len(WORDS)} words agree with a scan of every word")


if __name__ == "__main__":
    main()
