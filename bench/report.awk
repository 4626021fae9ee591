# Tabulates the RESULT lines of bench/udp_load and bench/log_cost, each figure also as a ratio
# to the no-relay (direct) figure of the same run, and checks the targets.
/^RESULT / {
    delete f
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    k = f["label"] SUBSEP f["kind"] SUBSEP f["size"] SUBSEP f["rate"]
    all[k, ++n[k]] = f["value"] + 0
}
# A figure measured in several rounds is their median.
function median(k,    c, i, j, t, a) {
    c = n[k]
    for (i = 1; i <= c; i++) a[i] = all[k, i]
    for (i = 2; i <= c; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
}
function ratio(a, b) { return (b > 0) ? sprintf("%.2fx", a / b) : "-" }
function verdict(ok) { return ok ? "met" : "NOT met" }
END {
    for (k in n) v[k] = median(k)
    printf "Highest send rate with loss under 0.1%% over 5 s (round trips per second)\n"
    printf "%-8s %12s %22s %22s %12s\n", "payload", "no relay", "launcher", "socat", "launcher/socat"
    for (s = 1; s <= 2; s++) {
        size = (s == 1) ? 64 : 1200
        d = v["direct", "max_rate", size, 0]; r = v["relay", "max_rate", size, 0]; k = v["socat", "max_rate", size, 0]
        printf "%-8s %12d %12d (%6s) %12d (%6s) %12s\n", size " B", d, r, ratio(r, d), k, ratio(k, d), ratio(r, k)
        if (s == 1 || r / k < tr) tr = (k > 0) ? r / k : 0
        if (s == 1 || r / d < td) td = (d > 0) ? r / d : 0
    }
    printf "\nRound-trip latency, microseconds (p50 / p99; median of the rounds)\n"
    printf "%-8s %8s %18s %30s %30s\n", "payload", "rate/s", "no relay", "launcher (x no relay)", "socat (x no relay)"
    for (s = 1; s <= 2; s++) {
        size = (s == 1) ? 64 : 1200
        for (q = 1; q <= 2; q++) {
            rate = (q == 1) ? 1000 : 20000
            d50 = v["direct", "p50_us", size, rate]; d99 = v["direct", "p99_us", size, rate]
            r50 = v["relay", "p50_us", size, rate]; r99 = v["relay", "p99_us", size, rate]
            k50 = v["socat", "p50_us", size, rate]; k99 = v["socat", "p99_us", size, rate]
            printf "%-8s %8d %8.0f / %7.0f %8.0f / %7.0f (%s/%s) %8.0f / %7.0f (%s/%s)\n", size " B", rate,
                d50, d99, r50, r99, ratio(r50, d50), ratio(r99, d99), k50, k99, ratio(k50, d50), ratio(k99, d99)
            if (rate == 1000 && (s == 1 || r50 - k50 > worst)) worst = r50 - k50
        }
    }
    first = v["relay", "rss_first_kib", 64, 20000]; last = v["relay", "rss_last_kib", 64, 20000]
    maxr = v["relay", "rss_max_kib", 64, 20000]
    printf "\nLauncher resident memory over 60 s at 20,000 round trips/s: %d KiB after 5 s, %d KiB at the end, %d KiB at most (loss %.3f%%)\n",
        first, last, maxr, v["relay", "soak_loss_pct", 64, 20000]
    line = v["logger", "ns_per_line", 0, 0] / 1000
    printf "One log line (stdout file + launcher.log): %.2f us; the launcher writes one per round trip\n", line
    for (q = 1; q <= 2; q++) {
        rate = (q == 1) ? 20000 : 40000
        cpu = v["relay", "cpu_us_per_round_trip", 64, rate]
        printf "Launcher CPU per round trip at %d/s: %.2f us, of which the log line is %.0f%%\n", rate, cpu, (cpu > 0) ? 100 * line / cpu : 0
    }
    printf "\nTargets\n"
    printf "  throughput >= 1.5x socat:      %.2fx  %s\n", tr, verdict(tr >= 1.5)
    printf "  throughput >= 0.3x no relay:   %.2fx  %s\n", td, verdict(td >= 0.3)
    printf "  p50 at 1,000/s <= socat:       worst difference %+.0f us  %s\n", worst, verdict(worst <= 0)
    printf "  flat RSS:                      %+d KiB from 5 s to 60 s  %s\n", last - first, verdict(last - first <= 1024)
}
