# Shared by the benchmark scripts: reads lines "measure<TAB>system<TAB>round<TAB>value"
# and gives median("measure|system"), the median over the rounds, to the END
# block of the script it is combined with (awk -F'\t' -f bench/medians.awk -f ...).
function median(key,   n, i, j, t, a) {
  n = split(vals[key], a, " ")
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ vals[$1 "|" $2] = vals[$1 "|" $2] " " $4 }
