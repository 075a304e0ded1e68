#!/usr/bin/env python3
"""The Markdown tables of bench/relay_bench.sh, and the medians its chart draws.

Usage: relay_report.py RESULTS.tsv CYCLES.tsv DATA.csv CYCLE_CLIENTS CYCLE_SECONDS HOLD_LINE

RESULTS.tsv    one load run a line: mode (one-way|both-ways|ping-pong), peer, trial, seconds,
               bytes, CPU seconds of the relaying process (or -), median round trip us (or -)
CYCLES.tsv     one relay-cycle run a line: trial, seconds, cycles, busy answers, median ms,
               p99 ms, CPU ticks, ticks per second (empty when not measured)
DATA.csv       written: one line per peer with its median GB/s one way and both ways and its
               median round trip
HOLD_LINE      relay_load's "HOLD relays before held after fds_before fds_held" line, or ""

Prints the tables on standard output. Ratios are taken per trial (the peers ran side by side in
it) and reported as their median with their range.
"""
import statistics
import sys

PEERS = ["direct", "helper", "socat", "haproxy", "haproxy-8k"]


def read_tsv(path):
    with open(path) as lines:
        return [line.rstrip("\n").split("\t") for line in lines if line.strip()]


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, spec):
    return "n/a" if value is None else format(value, spec)


def with_range(values, spec):
    """Median of per-trial ratios with their range, or n/a."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return (f"{format(statistics.median(values), spec)} "
            f"({format(min(values), spec)}-{format(max(values), spec)})")


def gbps(r):
    return int(r[4]) / float(r[3]) / 1e9


def cpu_per_gb(r):
    return float(r[5]) / (int(r[4]) / 1e9) if r[5] != "-" else None


def main(results_path, cycles_path, data_path, cycle_clients, cycle_seconds, hold_line):
    rows = read_tsv(results_path)
    cycles = read_tsv(cycles_path)

    def runs(mode, peer):
        return {int(r[2]): r for r in rows if r[0] == mode and r[1] == peer}

    for mode, title in (("one-way", "1 GiB one way"),
                        ("both-ways",
                         "1 GiB each way at once (GB/s counts the bytes of both directions)")):
        print(f"\n### Throughput, {title}\n")
        print("| peer | GB/s | / direct, median (range) | helper / peer, median of trial ratios (range) "
              "| CPU s per GB |")
        print("| --- | ---: | ---: | ---: | ---: |")
        direct = runs(mode, "direct")
        helper = runs(mode, "helper")
        for peer in PEERS:
            mine = runs(mode, peer)
            if not mine:
                continue
            speed = med(gbps(r) for r in mine.values())
            to_direct = [gbps(mine[t]) / gbps(direct[t]) for t in mine if t in direct]
            helper_ratio = ([gbps(helper[t]) / gbps(mine[t]) for t in mine if t in helper]
                            if peer != "helper" else [])
            cpu = med(cpu_per_gb(r) for r in mine.values())
            print(f"| {peer} | {fmt(speed, '.3f')} | {with_range(to_direct, '.2f')} | "
                  f"{with_range(helper_ratio, '.2f')} | {fmt(cpu, '.2f')} |")

    print("\n### Round trip of a 64-byte ping-pong (median per run, median over runs)\n")
    print("| peer | round trip (us) | added over direct (us) |")
    print("| --- | ---: | ---: |")
    direct_rtt = med(float(r[6]) for r in runs("ping-pong", "direct").values())
    for peer in PEERS:
        mine = runs("ping-pong", peer)
        if not mine:
            continue
        rtt = med(float(r[6]) for r in mine.values())
        added = rtt - direct_rtt if direct_rtt is not None and peer != "direct" else None
        print(f"| {peer} | {rtt:.1f} | {fmt(added, '.1f')} |")

    with open(data_path, "w") as out:
        out.write("peer,one_way_gbps,both_ways_gbps,round_trip_us\n")
        for peer in PEERS:
            if not any(runs(mode, peer) for mode in ("one-way", "both-ways", "ping-pong")):
                continue
            one = med(gbps(r) for r in runs("one-way", peer).values())
            both = med(gbps(r) for r in runs("both-ways", peer).values())
            rtt = med(float(r[6]) for r in runs("ping-pong", peer).values())
            out.write(f"{peer},{fmt(one, '.3f')},{fmt(both, '.3f')},{fmt(rtt, '.1f')}\n")

    if cycles:
        print(f"\n### Relay cycles, {cycle_clients} clients in parallel\n")
        print("Each client repeats: POST \"/wsproxy\" on its keep-alive control connection, connect "
              "to the relay's port, send 64 bytes, read the 64 bytes the target echoes, close. "
              f"{len(cycles)} runs of {cycle_seconds} s after 1 s of warm-up; the load generator "
              "shares the 2 cores with the helper.\n")
        print("| relay cycles per second | cycle time, median / p99 (ms) | helper CPU per cycle (us) "
              "| busy answers (503) |")
        print("| ---: | ---: | ---: | ---: |")
        rates = [int(c[2]) / float(c[1]) for c in cycles]
        cpu = [int(c[6]) / int(c[7]) * 1e6 / int(c[2]) for c in cycles
               if int(c[6]) >= 0 and int(c[2]) > 0]
        rate = med(rates)
        verdict = "met" if rate >= 5000 else "missed"
        print(f"| {rate:,.0f} (range {min(rates):,.0f}-{max(rates):,.0f}; target at least 5,000: "
              f"{verdict}) | {med(float(c[4]) for c in cycles):.2f} / "
              f"{med(float(c[5]) for c in cycles):.2f} | {fmt(med(cpu), '.0f')} | "
              f"{sum(int(c[3]) for c in cycles)} |")

    if hold_line:
        _, relays, before, held, after, fds_before, fds_held = hold_line.split()
        relays, before, held, after = int(relays), int(before), int(held), int(after)
        per_relay = (held - before) / relays
        print("\n### Resident memory per copying relay\n")
        print(f"{relays} relays opened one after another on a freshly started helper (after 20 "
              "opened and closed to warm up), each carrying 32 KiB each way, so both of its 8 KiB "
              "copy buffers have been filled, then held open mid-copy. VmRSS from "
              "/proc/PID/status.\n")
        print("| | |")
        print("| --- | --- |")
        print(f"| helper descriptors before / with the relays | {fds_before} / {fds_held} |")
        print(f"| helper VmRSS before | {before} KiB |")
        print(f"| helper VmRSS with the relays held | {held} KiB |")
        print(f"| helper VmRSS after closing them | {after} KiB |")
        print(f"| growth per relay | {per_relay:.1f} KiB |")
        beyond = per_relay - 16
        print(f"| beyond its two 8 KiB buffers | {beyond:.1f} KiB (target under 24 KiB: "
              f"{'met' if beyond < 24 else 'missed'}) |")


if __name__ == "__main__":
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    main(*sys.argv[1:])
