#!/usr/bin/env python3
"""The tables of bench/scaling_bench.sh's report, from the run's result files.

usage: scaling_report.py SCRATCH_FOLDER DATA_CSV

Reads setup.tsv, http.tsv, relay.tsv and rate.tsv (their columns are written by the script),
prints Markdown tables, and writes every median and ratio with its range to DATA_CSV, one
figure a row: section, cores, load, server, figure, median, min, max.
"""
import csv
import statistics
import sys
from collections import defaultdict
from pathlib import Path


def read(folder, name):
    path = Path(folder) / name
    if not path.exists():
        return []
    return [line.split("\t") for line in path.read_text().splitlines() if line]


def spread(values):
    return statistics.median(values), min(values), max(values)


def ratio_text(values):
    if not values:
        return "-"
    median, low, high = spread(values)
    return f"{median:.2f} [{low:.2f}-{high:.2f}]"


def core_order(cores):
    return 10**6 if cores == "all" else int(cores)


class Figures:
    """Per (section, cores, load, server, figure): the value of each trial."""

    def __init__(self):
        self.by_trial = defaultdict(dict)

    def add(self, key, trial, value):
        self.by_trial[key][trial] = value

    def median(self, key):
        values = list(self.by_trial.get(key, {}).values())
        return statistics.median(values) if values else float("nan")

    def ratios(self, key, peer_key):
        mine, theirs = self.by_trial.get(key, {}), self.by_trial.get(peer_key, {})
        return [mine[t] / theirs[t] for t in mine if t in theirs and theirs[t] > 0]

    def rows(self):
        for key, trials in sorted(self.by_trial.items()):
            median, low, high = spread(list(trials.values()))
            yield [*key, f"{median:.4g}", f"{low:.4g}", f"{high:.4g}"]


def main():
    folder, data_file = sys.argv[1], sys.argv[2]
    figures = Figures()
    ratio_rows = []

    def compare(section, cores, load, name, figure, mine, theirs):
        """Ratios mine/theirs per trial, kept for the data file; their text for the table."""
        values = figures.ratios(mine, theirs)
        if values:
            ratio_rows.append([section, cores, load, name, f"{figure} ratio",
                               *(f"{v:.4g}" for v in spread(values))])
        return ratio_text(values)
    setup = read(folder, "setup.tsv")
    http = read(folder, "http.tsv")
    relay = read(folder, "relay.tsv")
    rate = read(folder, "rate.tsv")
    cores_seen = sorted({row[0] for row in setup}, key=core_order)

    for cores, scenario, server, trial, rps, p50, p99, _n, errors, cpu_us, switches in http:
        for figure, value in (("requests/s", rps), ("p50 us", p50), ("p99 us", p99),
                              ("errors", errors), ("CPU us/request", cpu_us),
                              ("switches/request", switches)):
            figures.add(("http", cores, scenario, server, figure), trial, float(value))
    for cores, relays, peer, trial, seconds, moved, ticks, hz, switches in relay:
        seconds, moved = float(seconds), float(moved)
        load = f"{relays} relays"
        figures.add(("relay", cores, load, peer, "GB/s"), trial, moved / seconds / 1e9)
        if int(ticks) >= 0:
            figures.add(("relay", cores, load, peer, "CPU s/GB"), trial,
                        int(ticks) / int(hz) / (moved / 1e9))
        if int(switches) >= 0:
            figures.add(("relay", cores, load, peer, "switches/MB"), trial,
                        int(switches) / (moved / 1e6))
    for cores, fraction, server, trial, asked, achieved, _n, errors, *latencies in rate:
        load = f"{fraction} of nginx-K"
        figures.add(("rate", cores, load, server, "asked/s"), trial, float(asked))
        figures.add(("rate", cores, load, server, "achieved/s"), trial, float(achieved))
        figures.add(("rate", cores, load, server, "errors"), trial, float(errors))
        for name, value in zip(("p50 us", "p90 us", "p99 us", "p99.9 us", "max us"), latencies):
            figures.add(("rate", cores, load, server, name), trial, float(value))

    def fmt(value, digits=0):
        return "-" if value != value else f"{value:,.{digits}f}"

    print("## Set-up\n")
    print("| cores | server cores | helper threads | nginx-K workers | nginx-auto workers "
          "| haproxy threads |")
    print("| --- | --- | --- | --- | --- | --- |")
    for row in sorted(setup, key=lambda r: core_order(r[0])):
        print("| " + " | ".join(row) + " |")

    scenarios = list(dict.fromkeys(row[1] for row in http))
    print('\n## GET "/" with wrk\n')
    print("Requests/s are medians; ratios helper/peer per trial, median [min-max]; p99 in us; "
          "CPU in us per request and context switches per request of each server.\n")
    print("| load | cores | helper req/s | nginx-K req/s | nginx-auto req/s | helper/nginx-K "
          "| helper/nginx-auto | p99 helper | p99 nginx-K | CPU helper | CPU nginx-K "
          "| switches helper | switches nginx-K | errors helper |")
    print("| --- " * 14 + "|")
    for scenario in scenarios:
        for cores in cores_seen:
            key = lambda server, figure: ("http", cores, scenario, server, figure)
            if not figures.by_trial.get(key("helper", "requests/s")):
                continue
            against = [compare("http", cores, scenario, f"helper/{peer}", "requests/s",
                               key("helper", "requests/s"), key(peer, "requests/s"))
                       for peer in ("nginx-K", "nginx-auto")]
            print(f"| {scenario} | {cores} | {fmt(figures.median(key('helper', 'requests/s')))} "
                  f"| {fmt(figures.median(key('nginx-K', 'requests/s')))} "
                  f"| {fmt(figures.median(key('nginx-auto', 'requests/s')))} "
                  f"| {against[0]} | {against[1]} "
                  f"| {fmt(figures.median(key('helper', 'p99 us')))} "
                  f"| {fmt(figures.median(key('nginx-K', 'p99 us')))} "
                  f"| {fmt(figures.median(key('helper', 'CPU us/request')), 2)} "
                  f"| {fmt(figures.median(key('nginx-K', 'CPU us/request')), 2)} "
                  f"| {fmt(figures.median(key('helper', 'switches/request')), 3)} "
                  f"| {fmt(figures.median(key('nginx-K', 'switches/request')), 3)} "
                  f"| {fmt(figures.median(key('helper', 'errors')))} |")

    loads = sorted({f"{row[1]} relays" for row in relay}, key=lambda t: int(t.split()[0]))
    print("\n## Relays at once, one way\n")
    print("Throughput of all relays together (GB/s, medians), ratio helper/haproxy per trial, "
          "and each relaying process's CPU seconds per GB and context switches per MB moved.\n")
    print("| load | cores | helper GB/s | haproxy GB/s | helper/haproxy | CPU s/GB helper "
          "| CPU s/GB haproxy | switches/MB helper | switches/MB haproxy |")
    print("| --- " * 9 + "|")
    for load in loads:
        for cores in cores_seen:
            key = lambda peer, figure: ("relay", cores, load, peer, figure)
            if not figures.by_trial.get(key("helper", "GB/s")):
                continue
            against = compare("relay", cores, load, "helper/haproxy", "GB/s",
                              key("helper", "GB/s"), key("haproxy", "GB/s"))
            print(f"| {load} | {cores} | {fmt(figures.median(key('helper', 'GB/s')), 2)} "
                  f"| {fmt(figures.median(key('haproxy', 'GB/s')), 2)} | {against} "
                  f"| {fmt(figures.median(key('helper', 'CPU s/GB')), 3)} "
                  f"| {fmt(figures.median(key('haproxy', 'CPU s/GB')), 3)} "
                  f"| {fmt(figures.median(key('helper', 'switches/MB')), 2)} "
                  f"| {fmt(figures.median(key('haproxy', 'switches/MB')), 2)} |")

    print("\n## Fixed rate, latency from each request's due time\n")
    print("bench/fixed_rate_load, 50 keep-alive connections, at a share of nginx-K's median "
          "requests/s at 50 keep-alive connections; achieved/s counts the answers that ended "
          "within the measured window; latencies in us, medians over the trials; ratio of p99 "
          "helper/peer per trial.\n")
    print("| rate | cores | server | asked/s | achieved/s | p50 | p90 | p99 | p99.9 | max "
          "| errors | p99 helper/server |")
    print("| --- " * 12 + "|")
    rate_loads = sorted({f"{row[1]} of nginx-K" for row in rate})
    for load, cores, server in ((l, c, s) for l in rate_loads for c in cores_seen
                                for s in ("helper", "nginx-K", "nginx-auto")):
        key = lambda figure, who=server: ("rate", cores, load, who, figure)
        if not figures.by_trial.get(key("p99 us")):
            continue
        against = "-" if server == "helper" else compare(
            "rate", cores, load, f"helper/{server}", "p99", key("p99 us", "helper"),
            key("p99 us"))
        cells = [fmt(figures.median(key(name))) for name in
                 ("asked/s", "achieved/s", "p50 us", "p90 us", "p99 us", "p99.9 us", "max us",
                  "errors")]
        print(f"| {load} | {cores} | {server} | " + " | ".join(cells) +
              f" | {against} |")

    with open(data_file, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["section", "cores", "load", "server", "figure", "median", "min", "max"])
        writer.writerows(figures.rows())
        writer.writerows(ratio_rows)


if __name__ == "__main__":
    main()
