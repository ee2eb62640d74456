#!/usr/bin/env python3
"""One table and one chart of every benchmark row.

    bench_summary.py OUT_DIR BENCH.json...

Each benchmark names its sides "<case>/quor" (the module) and "<case>/ref"
(the reference), and "<case>/ref_<variant>" for a second reference. Every
reference side becomes one row: the reference named, its time, the module's
time and their ratio (reference / module: above 1, the module is faster).
Writes OUT_DIR/summary.md and OUT_DIR/ratios.svg (no plotting package needed).
"""
import json
import math
import os
import re
import statistics
import sys
from html import escape

# Which library and mode each reference side measures, by benchmark program,
# case and side; the first pattern that matches names the row.
REFERENCES = [
    ("bench_bignum", r"_vs_powm_sec$", "ref", "GMP mpz_powm_sec"),
    ("bench_bignum", r"^modexp", "ref", "GMP mpz_powm"),
    ("bench_bignum", r"^gost94_", "ref", "the same steps on GMP"),
    ("bench_bignum", r"^reduce", "ref", "GMP mpn_tdiv_qr"),
    ("bench_bignum", r"^square", "ref", "GMP mpn_sqr"),
    ("bench_bignum", r"^mul", "ref", "GMP mpn_mul_n"),
    ("bench_cipher", r"^gostr3411", "ref", "libgcrypt GOST R 34.11-94"),
    ("bench_cipher", r"_vs_cfb$|cfb", "ref", "libgcrypt GOST 28147-89 CFB"),
    ("bench_cipher", r"ecb", "ref", "libgcrypt GOST 28147-89 ECB"),
    ("bench_protect", r"^sign$", "ref_powm_sec", "GMP mpz_powm_sec + libgcrypt hash"),
    ("bench_protect", r"^(sign|verify)$", "ref", "GMP mpz_powm + libgcrypt hash"),
    ("bench_protect", r"^(en|de)crypt_", "ref", "GMP + libgcrypt CFB"),
    ("bench_protect", r"gamma", "ref", "libgcrypt CFB"),
    ("bench_start", r"^sign_", "ref", "minisign -S (whole process)"),
    ("bench_container", r"", "ref", "age 1.1 (-e / -d), whole process"),
    ("bench_tbl", r"", "ref_lmdb", "LMDB 0.9.24, MDB_INTEGERKEY, read transaction renewed per call"),
    ("bench_tbl", r"^local_", "ref", "SQLite, no journal, exclusive locking"),
    ("bench_tbl", r"^local_", "ref_wal", "SQLite WAL, synchronous=NORMAL, exclusive locking"),
    ("bench_tbl", r"", "ref", "SQLite, no journal, no sync"),
    ("bench_tbl", r"", "ref_wal", "SQLite WAL, synchronous=NORMAL"),
]
DEFAULT_REFERENCE = {"bench_bignum": "GMP", "bench_cipher": "libgcrypt", "bench_start": "minisign",
                     "bench_protect": "GMP + libgcrypt", "bench_tbl": "SQLite"}

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def reference_name(program, case, side):
    for prog, pattern, ref_side, name in REFERENCES:
        if prog == program and ref_side == side and re.search(pattern, case):
            return name
    base = DEFAULT_REFERENCE.get(program, "reference")
    return base if side == "ref" else f"{base} ({side[4:]})"


def times(path):
    """Median real time in ns of each iteration-run name of one output."""
    with open(path) as f:
        text = f.read()
    if not text.strip():
        return {}   # a filter that left the program nothing to run
    data = json.loads(text)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred") or b.get("skipped"):
            continue
        name = b.get("run_name", b["name"])
        # Fixed iterations, repetitions and real time add suffixes to the case.
        name = re.sub(r"(/(iterations|repeats|min_time|min_warmup_time|threads):[^/]*|/(real|manual)_time)+$", "", name)
        runs.setdefault(name, []).append(b["real_time"] * NS.get(b.get("time_unit", "ns"), 1.0))
    return {name: statistics.median(v) for name, v in runs.items()}


def rows_of(path):
    program = os.path.splitext(os.path.basename(path))[0]
    t = times(path)
    rows = []
    for name, ref_time in t.items():
        case, _, side = name.rpartition("/")
        if not (side == "ref" or side.startswith("ref_")) or f"{case}/quor" not in t:
            continue
        quor_time = t[f"{case}/quor"]
        rows.append({"program": program, "case": case, "reference": reference_name(program, case, side),
                     "ref_ns": ref_time, "quor_ns": quor_time, "ratio": ref_time / quor_time})
    return rows


def human(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def write_table(rows, path):
    lines = ["# Benchmarks: the module beside its references",
             "",
             "Each row: one case measured for the module and its reference in the same run, pinned to one core",
             "(bench_container: whole `quor` processes beside age, `_all_cores` rows with every core available).",
             "Ratio = reference time / module time: above 1 the module is faster.",
             "",
             "| benchmark | case | reference | reference time | module time | ratio |",
             "|---|---|---|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['program']} | {r['case']} | {r['reference']} | {human(r['ref_ns'])} | "
                     f"{human(r['quor_ns'])} | {r['ratio']:.2f}x |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_chart(rows, path):
    """Horizontal bars on a log scale around 1x, one row each."""
    labels = [f'{r["program"][6:]} {r["case"]} vs {r["reference"]}' for r in rows]
    # About 7 pixels a character of 12-pixel sans-serif, so no label is cut.
    label_w = 16 + 7 * max(len(label) for label in labels)
    bar_w, value_w, row_h, top, bottom = 520, 70, 20, 56, 40
    width = label_w + bar_w + value_w
    height = top + row_h * len(rows) + bottom
    ratios = [r["ratio"] for r in rows] or [1.0]
    lo = 2.0 ** math.floor(math.log2(min(min(ratios), 1.0) / 1.05))
    hi = 2.0 ** math.ceil(math.log2(max(max(ratios), 1.0) * 1.05))
    span = math.log2(hi) - math.log2(lo)

    def x(ratio):
        return label_w + bar_w * (math.log2(ratio) - math.log2(lo)) / span

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="15" font-weight="bold">'
           'reference time / module time (log scale; right of 1x: the module is faster)</text>']
    tick = lo
    while tick <= hi * 1.0001:
        tx = x(tick)
        out.append(f'<line x1="{tx:.1f}" y1="{top - 6}" x2="{tx:.1f}" y2="{height - bottom}" '
                   f'stroke="{"#333" if tick == 1 else "#ddd"}" stroke-width="{1.5 if tick == 1 else 1}"/>')
        label = f"{tick:g}x" if tick >= 1 else f"1/{1 / tick:g}x"
        out.append(f'<text x="{tx:.1f}" y="{top - 10}" text-anchor="middle" fill="#555">{label}</text>')
        out.append(f'<text x="{tx:.1f}" y="{height - bottom + 16}" text-anchor="middle" fill="#555">{label}</text>')
        tick *= 2
    one = x(1.0)
    for i, r in enumerate(rows):
        y = top + i * row_h
        if i % 2:
            out.append(f'<rect x="0" y="{y}" width="{width}" height="{row_h}" fill="#f6f6f6"/>')
        end = x(r["ratio"])
        colour = "#2e8b57" if r["ratio"] >= 1 else "#c0392b"
        out.append(f'<rect x="{min(one, end):.1f}" y="{y + 3}" width="{abs(end - one):.1f}" '
                   f'height="{row_h - 6}" fill="{colour}"/>')
        out.append(f'<text x="{label_w - 8}" y="{y + row_h - 6}" text-anchor="end">{escape(labels[i])}</text>')
        out.append(f'<text x="{label_w + bar_w + 6}" y="{y + row_h - 6}">{r["ratio"]:.2f}x</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench_summary.py OUT_DIR BENCH.json...")
    rows = [r for path in sys.argv[2:] for r in rows_of(path)]
    if not rows:
        sys.exit("no benchmark rows with a module side and a reference side")
    write_table(rows, os.path.join(sys.argv[1], "summary.md"))
    write_chart(rows, os.path.join(sys.argv[1], "ratios.svg"))
    print(f"{len(rows)} rows")


if __name__ == "__main__":
    main()
