#!/usr/bin/env python3
"""Synthesises the twelve built-in sounds into assets/sounds (16-bit mono 44100 Hz PCM WAV).

Each sound has a fixed length in samples, so the files come out at fixed byte sizes; the output is
deterministic (the noise generator is seeded), so re-running the script changes nothing.
Usage: python3 assets/make_sounds.py [output-folder]
"""
import math
import os
import random
import struct
import sys
import wave

RATE = 44100


def env_exp(t, attack, decay):
    """Short linear attack, then exponential decay."""
    if t < attack:
        return t / attack
    return math.exp(-(t - attack) / decay)


def bell(freq, t, decay, partials=((1.0, 1.0), (2.0, 0.35), (3.01, 0.12))):
    return sum(a * math.exp(-t * k / decay) * math.sin(2 * math.pi * freq * k * t) for k, a in partials)


def notes(n, seq, peak=0.55, decay=0.18):
    """Chime notes (start seconds, frequency) over n samples."""
    out = [0.0] * n
    for start, freq in seq:
        s0 = int(start * RATE)
        for i in range(s0, n):
            t = (i - s0) / RATE
            if t > decay * 8:
                break
            a = min(1.0, t / 0.004)
            out[i] += a * bell(freq, t, decay)
    return normalise(out, peak)


def normalise(x, peak):
    m = max(abs(v) for v in x) or 1.0
    y = [v * peak / m for v in x]
    # Fade the last 10 ms so no sound ends on a click.
    fade = min(len(y), int(0.010 * RATE))
    for j in range(fade):
        y[len(y) - 1 - j] *= j / fade
    return y


def chirp(n, events, peak=0.4):
    """Bird-like chirps: (start, length, f0, f1) glides with a smooth window."""
    out = [0.0] * n
    for start, length, f0, f1 in events:
        s0, ln = int(start * RATE), int(length * RATE)
        phase = 0.0
        for j in range(ln):
            i = s0 + j
            if i >= n:
                break
            u = j / ln
            f = f0 + (f1 - f0) * u
            phase += 2 * math.pi * f / RATE
            out[i] += math.sin(math.pi * u) ** 2 * math.sin(phase)
    return normalise(out, peak)


def drops(n, events, peak=0.4):
    """Water drops: a sine whose pitch rises quickly, decaying fast."""
    out = [0.0] * n
    for start, f0 in events:
        s0 = int(start * RATE)
        phase = 0.0
        for i in range(s0, n):
            t = (i - s0) / RATE
            if t > 0.25:
                break
            f = f0 * (1 + 1.5 * (1 - math.exp(-t / 0.02)))
            phase += 2 * math.pi * f / RATE
            out[i] += env_exp(t, 0.002, 0.05) * math.sin(phase)
    return normalise(out, peak)


def breeze(n, seed, tone, peak=0.3):
    """Soft wind: low-passed noise under a slow swell, with a faint tone."""
    rng = random.Random(seed)
    out, lp1, lp2 = [0.0] * n, 0.0, 0.0
    for i in range(n):
        lp1 += 0.03 * (rng.uniform(-1, 1) - lp1)
        lp2 += 0.03 * (lp1 - lp2)
        u = i / n
        swell = math.sin(math.pi * u) ** 2
        out[i] = swell * (lp2 * 6 + 0.25 * math.sin(2 * math.pi * tone * i / RATE))
    return normalise(out, peak)


def mix(*parts):
    return [sum(v) for v in zip(*parts)]


# name -> (samples, synthesiser). Sample counts fix the file sizes: 44 + 2 * samples bytes.
SOUNDS = {
    "start.wav": (8819, lambda n: notes(n, [(0.0, 659.25), (0.07, 987.77)], decay=0.08)),
    "stop.wav": (7937, lambda n: notes(n, [(0.0, 880.0), (0.06, 659.25)], decay=0.07)),
    "question.wav": (21168, lambda n: notes(n, [(0.0, 587.33), (0.12, 739.99), (0.24, 880.0)], decay=0.12)),
    "permission_prompt.wav": (25578, lambda n: notes(n, [(0.0, 783.99), (0.14, 783.99), (0.28, 1046.5)], decay=0.13)),
    "idle_prompt.wav": (15435, lambda n: notes(n, [(0.0, 523.25), (0.10, 392.0)], decay=0.10)),
    "pre_compact.wav": (35280, lambda n: notes(n, [(0.0, 1046.5), (0.12, 880.0), (0.24, 698.46), (0.36, 523.25)], decay=0.13)),
    "nature/start.wav": (11025, lambda n: chirp(n, [(0.0, 0.09, 2200, 3400), (0.12, 0.11, 2500, 3800)])),
    "nature/stop.wav": (9261, lambda n: drops(n, [(0.0, 520), (0.09, 700)])),
    "nature/question.wav": (16317, lambda n: chirp(n, [(0.0, 0.08, 2600, 2400), (0.11, 0.08, 2600, 2400), (0.22, 0.13, 2300, 3600)])),
    "nature/permission_prompt.wav": (11906, lambda n: mix(drops(n, [(0.0, 600), (0.08, 600), (0.16, 820)], 0.25), breeze(n, 3, 330, 0.12))),
    "nature/idle_prompt.wav": (12348, lambda n: breeze(n, 7, 220)),
    "nature/pre_compact.wav": (28224, lambda n: mix(breeze(n, 11, 196, 0.2), drops(n, [(0.05, 480), (0.2, 440), (0.38, 400)], 0.25))),
}


def write(path, samples):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = b"".join(struct.pack("<h", max(-32768, min(32767, round(v * 32767)))) for v in samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "sounds")
    for name, (n, synth) in SOUNDS.items():
        path = os.path.join(out, name)
        write(path, synth(n)[:n])
        size = os.path.getsize(path)
        if size != 44 + 2 * n:
            sys.exit(f"{name}: {size} bytes, want {44 + 2 * n}")
        print(f"{name}: {size} bytes")


if __name__ == "__main__":
    main()
