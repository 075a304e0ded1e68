#!/usr/bin/env python3
"""The Markdown table of bench/http_bench.sh, and the medians its chart draws.

Usage: http_report.py RESULTS.tsv LABELS.tsv DATA.csv

RESULTS.tsv  one wrk run a line: scenario, server (helper|nginx), trial, req/s, p50 us, p99 us,
             requests, errors, server CPU us per request (tab-separated)
LABELS.tsv   scenario, the short label its chart shows
DATA.csv     written: scenario label, helper and nginx req/s, helper and nginx p99 ms (medians)

Prints the table on standard output. Ratios are taken per trial (the two servers ran side by side
in it) and reported as their median with their range.
"""
import statistics
import sys

SERVERS = ("helper", "nginx")


def read_tsv(path):
    with open(path) as lines:
        return [line.rstrip("\n").split("\t") for line in lines if line.strip()]


def main(results_path, labels_path, data_path):
    rows = read_tsv(results_path)
    labels = dict(read_tsv(labels_path))
    scenarios = list(dict.fromkeys(r[0] for r in rows))
    data = ["scenario,helper_rps,nginx_rps,helper_p99_ms,nginx_p99_ms"]
    print("| scenario | helper req/s | nginx req/s | helper/nginx (median of trial ratios) "
          "| p50 helper / nginx (ms) | p99 helper / nginx (ms) | p99 helper/nginx (median of trial ratios) "
          "| server CPU per request, helper / nginx (us) | errors helper / nginx |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for s in scenarios:
        by = {srv: {int(r[2]): r for r in rows if r[0] == s and r[1] == srv} for srv in SERVERS}

        def med(srv, column):
            return statistics.median(float(r[column]) for r in by[srv].values())

        def ratios(column):
            trials = sorted(set(by["helper"]) & set(by["nginx"]))
            return [float(by["helper"][t][column]) / max(float(by["nginx"][t][column]), 1e-9)
                    for t in trials]

        def errors(srv):
            return sum(int(r[7]) for r in by[srv].values())

        rps, p99 = ratios(3), ratios(5)
        print(f"| {s} | {med('helper', 3):,.0f} | {med('nginx', 3):,.0f} | "
              f"{statistics.median(rps):.2f} (range {min(rps):.2f}-{max(rps):.2f}) | "
              f"{med('helper', 4) / 1000:.2f} / {med('nginx', 4) / 1000:.2f} | "
              f"{med('helper', 5) / 1000:.2f} / {med('nginx', 5) / 1000:.2f} | "
              f"{statistics.median(p99):.2f} (range {min(p99):.2f}-{max(p99):.2f}) | "
              f"{med('helper', 8):.1f} / {med('nginx', 8):.1f} | "
              f"{errors('helper')} / {errors('nginx')} |")
        data.append(f"{labels[s]},{med('helper', 3):.0f},{med('nginx', 3):.0f},"
                    f"{med('helper', 5) / 1000:.3f},{med('nginx', 5) / 1000:.3f}")
    with open(data_path, "w") as out:
        out.write("\n".join(data) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
