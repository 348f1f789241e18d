#!/usr/bin/env python3
"""Writes the benchmark's 10 MiB asset: text-like lines of pseudo-random
numbers, so that it compresses about as well as a real bundle does."""
import random
import sys

size = 10 * 1024 * 1024
rng = random.Random(15)
words = ["card", "deck", "mana", "rune", "tavro", "mekron", "shield", "strike", "draw", "turn"]
parts, total = [], 0
while total < size:
    line = '{"%s":%d,"%s":"%s-%08x"},\n' % (rng.choice(words), rng.randrange(1 << 20),
                                           rng.choice(words), rng.choice(words),
                                           rng.getrandbits(32))
    parts.append(line)
    total += len(line)
with open(sys.argv[1], "w") as f:
    f.write("".join(parts)[:size])
