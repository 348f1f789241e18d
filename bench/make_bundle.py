#!/usr/bin/env python3
"""Writes a synthetic web-client bundle shaped like the real game's: 251 files, about
134 MB once packed, mostly already-compressed media (random bytes) with the largest
file over 11 MB, ten scripts, a style sheet, an SVG, a Markdown note and an entry page.

usage: make_bundle.py <folder>
"""
import os
import random
import sys

TARGET_MEDIA = 133_000_000
LARGEST = 11_489_000

WORDS = ["const ", "let ", "function ", "return ", "this.", "=>", "{", "}", "(", ")", ";",
         ",", "if(", "else ", "card", "deck", "mekron", "power", "armor", "async ", "await ",
         "export ", "import ", ".then(", "null", "true", "false", "\n", "=", "+", "[", "]"]


def script(rng, size):
    parts, n = [], 0
    while n < size:
        w = rng.choice(WORDS)
        if rng.random() < 0.2:
            w += chr(97 + rng.randrange(26)) + str(rng.randrange(4096))
        parts.append(w)
        n += len(w)
    return "".join(parts).encode()


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    rng = random.Random(20240101)
    text = {
        "index.html": b"<!doctype html><html><head><meta charset=utf-8>"
                      b"<script type=module src=/assets/index-main.js></script>"
                      b"<link rel=stylesheet href=/assets/index.css></head><body></body></html>",
        "assets/index.css": script(rng, 60_000),
        "assets/logo.svg": b"<svg xmlns='http://www.w3.org/2000/svg'>" + b"<rect/>" * 2000 + b"</svg>",
        "mekron/README.md": b"# Mekron assets\n" + b"Folder notes.\n" * 200,
        "assets/index-main.js": script(rng, 1_600_000),
        "assets/phaser.js": script(rng, 1_000_000),
    }
    for i in range(8):
        text[f"assets/chunk-{i}.js"] = script(rng, rng.randrange(1_000, 40_000))
    for rel, data in text.items():
        write(root, rel, data)

    media = []
    media += [("img/Fundo Principal %d.png" % i) for i in range(24)]
    media += [("img/mekron/icon-%d.png" % i) for i in range(69)]
    media += [("img/VFX/fx-%d.png" % i) for i in range(5)]
    media += [("mekron/logo-%d.png" % i) for i in range(27)]
    media += [("mekron/cards/card-%d.png" % i) for i in range(2)]
    media += [("img/banner-%d.jpg" % i) for i in range(13)]
    media += [("img/portrait-%d.jpeg" % i) for i in range(4)]
    media += [("img/bg-%d.webp" % i) for i in range(19)]
    media += [("img/onboarding/story-%d.webp" % i) for i in range(23)]
    media += [("img/moldura/frame-%d.webp" % i) for i in range(20)]
    media += [("audio/track-%d.mp3" % i) for i in range(27)]
    media += ["audio/intro.mp4", "assets/spinner.gif", "favicon.ico"]
    # 236 media + 14 text so far; the WAV (PCM, compressible) makes 251.
    wav = bytearray()
    for i in range(1_000_000):
        v = int(8000 * ((i % 200) / 100 - 1))
        wav += (v & 0xFFFF).to_bytes(2, "little")
    write(root, "audio/hit.wav", bytes(wav))

    sizes = [LARGEST] + [0] * (len(media) - 1)
    rest = TARGET_MEDIA - LARGEST
    weights = [rng.paretovariate(1.2) for _ in media[1:]]
    scale = rest / sum(weights)
    for _ in range(50):  # clipping at the largest size loses mass; scale up until it fits
        clipped = [max(2_000, min(LARGEST - 1, int(w * scale))) for w in weights]
        if sum(clipped) >= rest * 0.999:
            break
        scale *= rest / sum(clipped)
    sizes[1:] = clipped
    for rel, size in zip(media, sizes):
        write(root, rel, rng.randbytes(size))
    count = sum(len(files) for _, _, files in os.walk(root))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
    print(f"{count} files, {total} bytes in {root}")


if __name__ == "__main__":
    main()
