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

    def cell(key, digits=0):
        return fmt(figures.median(key), digits)

    def row(cells):
        return "| " + " | ".join(cells) + " |"

    def present(section, loads, figure):
        """(load, cores, key) for each load and core count with the helper's `figure`."""
        for load in loads:
            for cores in cores_seen:
                key = lambda who, name, load=load, cores=cores: (section, cores, load, who, name)
                if figures.by_trial.get(key("helper", figure)):
                    yield load, cores, key

    def table(title, intro, columns):
        print(f"## {title}\n")
        if intro:
            print(intro + "\n")
        print(row(columns))
        print("| --- " * len(columns) + "|")

    table("Set-up", "", ["cores", "server cores", "helper threads", "nginx-K workers",
                         "nginx-auto workers", "haproxy threads"])
    for setup_row in sorted(setup, key=lambda r: core_order(r[0])):
        print(row(setup_row))

    scenarios = list(dict.fromkeys(r[1] for r in http))
    print()
    table('GET "/" with wrk',
          "Requests/s are medians; ratios helper/peer per trial, median [min-max]; p99 in us; "
          "CPU in us per request and context switches per request of each server.",
          ["load", "cores", "helper req/s", "nginx-K req/s", "nginx-auto req/s", "helper/nginx-K",
           "helper/nginx-auto", "p99 helper", "p99 nginx-K", "CPU helper", "CPU nginx-K",
           "switches helper", "switches nginx-K", "errors helper"])
    for scenario, cores, key in present("http", scenarios, "requests/s"):
        against = [compare("http", cores, scenario, f"helper/{peer}", "requests/s",
                           key("helper", "requests/s"), key(peer, "requests/s"))
                   for peer in ("nginx-K", "nginx-auto")]
        print(row([scenario, cores,
                   *(cell(key(s, "requests/s")) for s in ("helper", "nginx-K", "nginx-auto")),
                   *against,
                   *(cell(key(s, "p99 us")) for s in ("helper", "nginx-K")),
                   *(cell(key(s, "CPU us/request"), 2) for s in ("helper", "nginx-K")),
                   *(cell(key(s, "switches/request"), 3) for s in ("helper", "nginx-K")),
                   cell(key("helper", "errors"))]))

    loads = sorted({f"{r[1]} relays" for r in relay}, key=lambda t: int(t.split()[0]))
    print()
    table("Relays at once, one way",
          "Throughput of all relays together (GB/s, medians), ratio helper/haproxy per trial, "
          "and each relaying process's CPU seconds per GB and context switches per MB moved.",
          ["load", "cores", "helper GB/s", "haproxy GB/s", "helper/haproxy", "CPU s/GB helper",
           "CPU s/GB haproxy", "switches/MB helper", "switches/MB haproxy"])
    for load, cores, key in present("relay", loads, "GB/s"):
        against = compare("relay", cores, load, "helper/haproxy", "GB/s", key("helper", "GB/s"),
                          key("haproxy", "GB/s"))
        print(row([load, cores,
                   *(cell(key(p, "GB/s"), 2) for p in ("helper", "haproxy")), against,
                   *(cell(key(p, "CPU s/GB"), 3) for p in ("helper", "haproxy")),
                   *(cell(key(p, "switches/MB"), 2) for p in ("helper", "haproxy"))]))

    print()
    table("Fixed rate, latency from each request's due time",
          "bench/fixed_rate_load, 50 keep-alive connections, at a share of nginx-K's median "
          "requests/s at 50 keep-alive connections; achieved/s counts the answers that ended "
          "within the measured window; latencies in us, medians over the trials; ratio of p99 "
          "helper/peer per trial.",
          ["rate", "cores", "server", "asked/s", "achieved/s", "p50", "p90", "p99", "p99.9", "max",
           "errors", "p99 helper/server"])
    rate_loads = sorted({f"{r[1]} of nginx-K" for r in rate})
    for load, cores, key in present("rate", rate_loads, "p99 us"):
        for server in ("helper", "nginx-K", "nginx-auto"):
            if not figures.by_trial.get(key(server, "p99 us")):
                continue
            against = "-" if server == "helper" else compare(
                "rate", cores, load, f"helper/{server}", "p99", key("helper", "p99 us"),
                key(server, "p99 us"))
            print(row([load, cores, server,
                       *(cell(key(server, name)) for name in
                         ("asked/s", "achieved/s", "p50 us", "p90 us", "p99 us", "p99.9 us",
                          "max us", "errors")),
                       against]))

    with open(data_file, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["section", "cores", "load", "server", "figure", "median", "min", "max"])
        writer.writerows(figures.rows())
        writer.writerows(ratio_rows)


if __name__ == "__main__":
    main()
