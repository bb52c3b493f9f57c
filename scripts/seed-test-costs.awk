# Turns scripts/test-costs.txt ("<test> <seconds>" a line) into the lines of
# CTest's cost table ("<test> <runs> <seconds>") for a fresh build, adding a
# cost for each suite that cmake/test-groups.txt runs as one test or as shards,
# from whatever the table holds for that suite: its group, shards of any count,
# or its cases one by one. The table's own line for a test always wins.
#
#   awk -f scripts/seed-test-costs.awk scripts/test-costs.txt cmake/test-groups.txt
FNR == NR {
  if (NF != 2) next
  print $1, 1, $2
  seen[$1] = 1
  suite = $1
  sub(/\..*/, "", suite)
  if ($1 ~ /\.\*$/) {
    group[suite] = $2
  } else if ($1 ~ /\.\*\/[0-9]+of[0-9]+$/) {
    # One shard of k suggests k times its cost for the whole suite.
    k = $1
    sub(/.*of/, "", k)
    shard_sum[suite] += $2 * k
    shard_count[suite]++
  } else {
    cases[suite] += $2
  }
  next
}
/^[^#]/ && NF >= 2 {
  suite = $2
  if (suite in group) total = group[suite]
  else if (suite in shard_count) total = shard_sum[suite] / shard_count[suite]
  else if (suite in cases) total = cases[suite]
  else next
  shards = NF >= 3 ? $3 + 0 : 1
  if (shards <= 1) {
    if (!((suite ".*") in seen)) printf "%s 1 %.1f\n", suite ".*", total
    next
  }
  for (i = 1; i <= shards; i++) {
    name = suite ".*/" i "of" shards
    if (!(name in seen)) printf "%s 1 %.1f\n", name, total / shards
  }
}
