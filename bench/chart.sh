#!/usr/bin/env bash
# Draws a benchmark run's CSV (from tcpsink_bench --csv) as one SVG chart
# beside it, with gnuplot (Debian: gnuplot-nox): a panel per scenario, a bar
# per system, the ceiling grey, the peers blue and tcpsink red.
# Usage: bench/chart.sh RESULTS.csv [TITLE]   writes RESULTS.svg
set -euo pipefail

csv=${1:?usage: bench/chart.sh RESULTS.csv [TITLE]}
svg=${csv%.csv}.svg
title=${2:-$(basename "$csv" .csv)}
command -v gnuplot >/dev/null || {
    echo "chart.sh: gnuplot is not installed (Debian: gnuplot-nox)" >&2
    exit 1
}

# The CSV as gnuplot input: one data block per scenario (system, median,
# label) in the CSV's order, each scenario's title, and the machine.
gnuplot_input() {
    awk '
    # A CSV record whose quoted fields may hold commas and "" for a quote.
    function split_csv(line, f,    n, i, c, field, quoted) {
        n = 1; field = ""; quoted = 0
        for (i = 1; i <= length(line); i++) {
            c = substr(line, i, 1)
            if (quoted) {
                if (c == "\"" && substr(line, i + 1, 1) == "\"") { field = field c; i++ }
                else if (c == "\"") quoted = 0
                else field = field c
            } else if (c == "\"") quoted = 1
            else if (c == ",") { f[n++] = field; field = "" }
            else field = field c
        }
        f[n] = field
        return n
    }
    function quote(text) { gsub(/["\\]/, "\\\\&", text); return "\"" text "\"" }
    NR == 1 { print "$results << EOD"; next }
    {
        split_csv($0, f)
        if (f[2] != scenario) {
            if (scenario != "") printf "\n\n"
            scenario = f[2]; count++
            lower = (f[5] ~ /\/conn$/) ? ", lower is better" : ""
            titles[count] = quote(f[3]) " . \"\\n" f[5] lower "\""
        }
        machine = f[1]
        value = f[6] + 0
        label = (f[6] == "-") ? "none" : (value >= 100) ? sprintf("%d", value + 0.5) : sprintf("%.1f", value)
        printf "%s %s %s\n", quote(f[4]), (f[6] == "-") ? 0 : f[6], quote(label)
    }
    END {
        print "EOD"
        for (i = 1; i <= count; i++) printf "title%d = %s\n", i, titles[i]
        printf "scenarios = %d\nmachine = %s\n", count, quote(machine)
    }' "$csv"
}

script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
    gnuplot_input
    cat <<EOF
title = "$title"
EOF
    cat <<'EOF'
set terminal svg size 1700,540 dynamic font "sans,12" background rgb "white"
set output svg
set multiplot layout 1, scenarios title title . "\n" . machine font "sans,13"
set style fill solid 0.9 border rgb "white"
set boxwidth 0.75
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set xtics rotate by -40 nomirror font "sans,11"
set ytics nomirror
set border 3
set lmargin 8
set bmargin 7
set grid ytics lc rgb "#dddddd"
unset key
set linetype 1 lc rgb "#a0a0a0"
set linetype 2 lc rgb "#3b75af"
set linetype 3 lc rgb "#c8372d"
kind(system) = system eq "tcpsink" ? 3 : (strstrt(system, "ceiling") == 1 ? 1 : 2)
do for [i = 1:scenarios] {
    set title value(sprintf("title%d", i)) font "sans,11"
    plot $results index (i - 1) using 0:2:(kind(strcol(1))):xtic(1) with boxes lc variable, \
         '' index (i - 1) using 0:2:3 with labels offset 0, 0.7 font "sans,10"
}
unset multiplot
EOF
} >"$script"
gnuplot -e "svg = '$svg'" "$script"
echo "chart: $svg"
