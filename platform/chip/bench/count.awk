# Counts the instructions of a qemu "-singlestep -d exec,nochain" trace, one line per executed
# instruction, by region and by function.
#   -v syms=FILE    lines "start end name" (8-digit lower-case hex, sorted by start)
#   -v marker=HEX   address of benchMark: each call opens the next region (region 0 is before
#                   the first call)
# Prints "total REGION COUNT" and "fn REGION COUNT NAME" lines.
# Addresses are compared as strings: all are 8 hex digits in lower case.
BEGIN {
    FS = "/"
    n = 0
    while ((getline line < syms) > 0) {
        split(line, f, " ")
        n++
        lo[n] = f[1] ""; hi[n] = f[2] ""   # strings: "00400030" must not compare as a number
        name[n] = substr(line, length(f[1]) + length(f[2]) + 3)
    }
    region = 0
}
/^Trace / {
    pc = $2 ""
    if (pc == marker) region++
    total[region]++
    if (pc in memo) {
        k = memo[pc]
    } else {
        a = 1; b = n; k = 0
        while (a <= b) {
            m = int((a + b) / 2)
            if (lo[m] <= pc) { k = m; a = m + 1 } else b = m - 1
        }
        if (k && !(pc < hi[k])) k = 0
        memo[pc] = k
    }
    per[region, k]++
}
END {
    for (r = 0; r <= region; r++) print "total", r, total[r] + 0
    for (key in per) {
        split(key, p, SUBSEP)
        print "fn", p[1], per[key], (p[2] ? name[p[2]] : "?")
    }
}
