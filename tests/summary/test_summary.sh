#!/usr/bin/env sh
# Run by ctest after every test (CTEST_CUSTOM_POST_TEST): one line of counts, then every skip grouped by
# its reason, so that a host which skips part of the suite says so at the end, not only "100% passed".
#   test_summary.sh RESULTS.xml   (the JUnit file the test presets write; removed once read, so that a
#                                  later run without it never reports a stale one)
# Skipped tests are ctest's (a skip code or a skip line); cases skipped inside a test that passed (a
# whole GoogleTest binary under qemu, a pytest suite) are counted apart, each with its reason.
results=$1
if [ ! -f "$results" ]; then
  echo "test summary: no $results (run through a test preset, or ctest --output-junit $(basename "$results"))"
  exit 0
fi
awk '
function attr(line, key,    s) {
  s = line; if (!sub(".* " key "=\"", "", s)) return ""; sub("\".*", "", s); return s
}
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
function note(kind, reason, who,    k) {
  k = kind SUBSEP reason
  if (!(k in cnt)) order[kind, ++n[kind]] = reason
  cnt[k]++; total[kind]++
  if ((k, who) in seen) return
  seen[k, who] = 1
  if (shown[k] < 3) ex[k] = ex[k] (shown[k]++ ? ", " : "") who
  else more[k] = 1
}
function report(kind, title, prefix,    i, k) {
  if (total[kind]) print title
  for (i = 1; i <= n[kind]; i++) {
    k = kind SUBSEP order[kind, i]
    printf "  %5d  %s  (%s%s%s)\n", cnt[k], order[kind, i], prefix, ex[k], (more[k] ? ", ..." : "")
  }
}
function flush_output(line) {
  if (prev ~ /: Skipped$/) {  # GoogleTest: the line after "file:line: Skipped" is the reason
    reason = line ~ /^\[  SKIPPED \]/ ? "(no reason given)" : line
    if (status == "notrun") own = reason
    else note("inner", reason, name)
  }
  if (match(line, /^SKIPPED \[[0-9]+\] /)) {  # pytest -rs: SKIPPED [count] file:line: reason
    count = substr(line, 10, RLENGTH - 11) + 0; reason = substr(line, RLENGTH + 1); sub(/^[^:]*:[0-9]+: /, "", reason)
    for (i = 0; i < count; i++) note("inner", reason, name)
  }
  if (line != "") last = line
  prev = line
}
/<testcase / {
  name = attr($0, "name"); sub(/  #.*/, "", name); status = attr($0, "status")
  own = ""; last = ""; prev = ""; message = ""; in_out = 0
}
/<skipped message=/ { message = attr($0, "message") }
/<system-out>/ { in_out = 1; sub(/.*<system-out>/, "") }
in_out {
  line = $0
  if (sub(/<\/system-out>.*/, "", line)) in_out = 0
  flush_output(unescape(line))
}
/<\/testcase>/ {
  if (status == "notrun") {
    skipped++
    note("own", own != "" ? own : last != "" ? last : message, name)
  } else if (status == "fail") failed++
  else passed++
}
END {
  printf "test summary: %d passed, %d failed, %d skipped", passed, failed, skipped
  printf "%s\n", total["inner"] ? sprintf(" (and %d cases skipped inside tests that passed)", total["inner"]) : ""
  report("own", "skipped tests, by reason:", "")
  report("inner", "cases skipped inside tests that passed, by reason:", "in ")
}' "$results"
rm -f "$results"
