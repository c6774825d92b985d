# Sourced by every bench: the machine's load goes beside the figures, since
# ratios taken on a machine busy with other work say less than they seem to.
bench_load() { echo "machine load ($1): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
bench_load start
# A bench reads no input: its children get /dev/null, so a run in the
# background never stops on the terminal (SIGTTIN) and nothing it runs can
# take input meant for another.
exec </dev/null
