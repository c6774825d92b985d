# Sourced by every bench: the machine's load goes beside the figures, since
# ratios taken on a machine busy with other work say less than they seem to.
bench_load() { echo "machine load ($1): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
bench_load start
