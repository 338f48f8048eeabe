#!/usr/bin/env bash
# Reads one stored database with two builds of the program and compares what they print
# byte for byte: `issues` in every form (plain, --json, --summary, --summary --json, each
# filter) for every session, `diff` of every pair of sessions (plain and --json, both
# ways), and the MCP reading tools' answers (scripts/mcp_reading_dump.py). Exports are
# compared by scripts/compare_exports.sh.
#   scripts/compare_readings.sh OLD_PROGRAM NEW_PROGRAM DB_PATH
# Prints one line per difference and a count; exit 0 when everything is equal.
set -u
old=$1 new=$2 db=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")
mapfile -t sessions < <(python3 -c "
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
for (s,) in db.execute('SELECT crawl_session_id FROM crawl_metadata ORDER BY id'): print(s)" "$db")
prefix=$(python3 -c "
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
print(db.execute('SELECT start_url FROM crawl_metadata ORDER BY id').fetchone()[0].rsplit('/', 1)[0] + '/1')" "$db")
forms=("" "--json" "--summary" "--summary --json" "--min-severity high" "--min-severity critical --json"
       "--key link.to_redirect" "--key meta.duplicate_title --json" "--category content" "--category http --summary"
       "--url-prefix $prefix" "--url-prefix $prefix --summary --json")
compared=0 differ=0
same() {  # name, command...
  local name=$1
  shift
  "$old" "$@" > "$work/old" 2>&1; echo "exit $?" >> "$work/old"
  "$new" "$@" > "$work/new" 2>&1; echo "exit $?" >> "$work/new"
  compared=$((compared + 1))
  if ! cmp -s "$work/old" "$work/new"; then
    differ=$((differ + 1))
    echo "DIFFERENT: $name"
  fi
}
for form in "${forms[@]}"; do
  # shellcheck disable=SC2086
  same "issues $form (latest session)" issues --db-path "$db" $form
  for s in "${sessions[@]}"; do
    # shellcheck disable=SC2086
    same "issues $form --session-id $s" issues --db-path "$db" --session-id "$s" $form
  done
done
for a in "${sessions[@]}"; do
  for b in "${sessions[@]}"; do
    [ "$a" = "$b" ] && continue
    same "diff $a $b" diff --db-path "$db" "$a" "$b"
    same "diff --json $a $b" diff --db-path "$db" --json "$a" "$b"
  done
done
"$here/mcp_reading_dump.py" "$old" "$db" > "$work/mcp_old"
"$here/mcp_reading_dump.py" "$new" "$db" > "$work/mcp_new"
compared=$((compared + 1))
if ! cmp -s "$work/mcp_old" "$work/mcp_new"; then
  differ=$((differ + 1))
  echo "DIFFERENT: MCP answers ($(wc -l < "$work/mcp_old") against $(wc -l < "$work/mcp_new") lines)"
  diff "$work/mcp_old" "$work/mcp_new" | head -5 | cut -c1-300
fi
echo "$compared comparisons ($(wc -l < "$work/mcp_old") MCP answers among them in one), $differ different"
[ "$differ" -eq 0 ]
