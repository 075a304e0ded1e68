#!/usr/bin/env bash
# Draws the chart of one benchmark report from its data file, with gnuplot (800x450 PNG).
#
#   bench/plot_charts.sh http  docs/bench/http.csv  docs/bench/http.png
#   bench/plot_charts.sh relay docs/bench/relay.csv docs/bench/relay.png
#
# http.csv   scenario,helper_rps,nginx_rps,helper_p99_ms,nginx_p99_ms
#            (one line per scenario, its label ending in the connection count; left panel requests per second, right panel p99 latency)
# relay.csv  peer,one_way_gbps,both_ways_gbps,round_trip_us
#            (one line per peer; left panel throughput one way and both ways, right panel the
#            round trip of a 64-byte ping-pong)
# Both files have that header line; labels hold no commas. Used by bench/http_bench.sh and
# bench/relay_bench.sh; needs gnuplot (Debian package gnuplot-nox).
set -euo pipefail

if [ $# -ne 3 ] || { [ "$1" != http ] && [ "$1" != relay ]; }; then
  echo "usage: $0 http|relay DATA.csv OUTPUT.png" >&2
  exit 2
fi
kind=$1 data=$2 output=$3
[ -r "$data" ] || { echo "$data: not readable" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "gnuplot is missing (bash scripts/install-deps gnuplot-nox)" >&2; exit 1; }

common=$(
  cat <<EOF
set terminal pngcairo size 800,450 font "DejaVu Sans,9" noenhanced
set output "$output"
set datafile separator comma
set style fill solid 0.85 border -1
set boxwidth 0.38
set grid ytics lc rgb "#dddddd"
set border 3
set tics nomirror
set xtics scale 0
set yrange [0:*]
set offsets 0.4, 0.4, 0, 0
set key top right horizontal samplen 1.5 height 0.5
# Tick labels break before their last word ("keep-alive 200" shows as two lines).
br(s) = (last_space(s, strlen(s)) > 0 ? s[1:last_space(s, strlen(s)) - 1]."\n".s[last_space(s, strlen(s)) + 1:] : s)
last_space(s, i) = (i < 1 ? 0 : (s[i:i] eq " " ? i : last_space(s, i - 1)))
helper_color = "#1f77b4"
other_color = "#ff7f0e"
third_color = "#7f7f7f"
file = "$data"
EOF
)

if [ "$kind" = http ]; then
  program=$(
    cat <<'EOF'
stats file using 2 skip 1 nooutput
top_rps = STATS_max
stats file using 3 skip 1 nooutput
top_rps = (STATS_max > top_rps ? STATS_max : top_rps)
stats file using 4 skip 1 nooutput
top_p99 = STATS_max
stats file using 5 skip 1 nooutput
top_p99 = (STATS_max > top_p99 ? STATS_max : top_p99)
set multiplot layout 1,2 title "Control server (GET /) against nginx, medians over trials" font ",11"
set title "Requests per second (higher is better)"
set ylabel "requests per second"
set xlabel "scenario, connections at once" offset 0,-0.6
set bmargin 5
set yrange [0:top_rps * 1.25]
set format y "%.0s%c"
plot file skip 1 using ($0 - 0.2):2 with boxes lc rgb helper_color title "helper", \
     "" skip 1 using ($0 + 0.2):3 with boxes lc rgb other_color title "nginx", \
     "" skip 1 using ($0 - 0.2):2:(sprintf("%.0fk", $2 / 1000)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using ($0 + 0.2):3:(sprintf("%.0fk", $3 / 1000)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using 0:(NaN):xtic(br(strcol(1))) notitle
set title "p99 latency (lower is better)"
set ylabel "milliseconds"
set yrange [0:top_p99 * 1.25]
set format y "%g"
plot file skip 1 using ($0 - 0.2):4 with boxes lc rgb helper_color title "helper", \
     "" skip 1 using ($0 + 0.2):5 with boxes lc rgb other_color title "nginx", \
     "" skip 1 using ($0 - 0.2):4:(sprintf("%.2f", $4)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using ($0 + 0.2):5:(sprintf("%.2f", $5)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using 0:(NaN):xtic(br(strcol(1))) notitle
unset multiplot
EOF
  )
else
  program=$(
    cat <<'EOF'
stats file using 2 skip 1 nooutput
top_gbps = STATS_max
stats file using 3 skip 1 nooutput
top_gbps = (STATS_max > top_gbps ? STATS_max : top_gbps)
stats file using 4 skip 1 nooutput
top_rtt = STATS_max
set multiplot layout 1,2 title "Relay against direct loopback, socat and haproxy, medians over trials" font ",11"
set title "Throughput, 1 GiB (higher is better)"
set ylabel "GB/s (both ways: bytes of both directions)"
set yrange [0:top_gbps * 1.25]
plot file skip 1 using ($0 - 0.2):2 with boxes lc rgb helper_color title "one way", \
     "" skip 1 using ($0 + 0.2):3 with boxes lc rgb other_color title "both ways at once", \
     "" skip 1 using ($0 - 0.2):2:(sprintf("%.2f", $2)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using ($0 + 0.2):3:(sprintf("%.2f", $3)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using 0:(NaN):xtic(br(strcol(1))) notitle
set title "Round trip, 64-byte ping-pong (lower is better)"
set ylabel "microseconds"
set yrange [0:top_rtt * 1.25]
set boxwidth 0.5
plot file skip 1 using 0:4 with boxes lc rgb third_color notitle, \
     "" skip 1 using 0:4:(sprintf("%.1f", $4)) with labels offset 0,0.6 font ",8" notitle, \
     "" skip 1 using 0:(NaN):xtic(br(strcol(1))) notitle
unset multiplot
EOF
  )
fi

mkdir -p "$(dirname "$output")"
gnuplot <<EOF
$common
$program
EOF
