#!/usr/bin/env bash
# Reads a stored database whose page summaries are damaged in one way after another, and
# compares each answer with the records' (the same damaged copy with its summaries
# deleted), byte for byte, and its peak RSS with the undamaged file's:
#   issues --json, issues --summary --json, issues --json of the first session, diff --json
#   of the first two sessions, export jsonl-summary (all read-only, so that each meets the
#   damage), and the MCP reading tools (scripts/mcp_reading_dump.py; the server opens the
#   file writable, so its open mends what it can). With OLD_PROGRAM, another build's
#   answers to the same damaged copies are compared with the records' too (not for the
#   summaries that claim 2^30 bytes: an older build sets aside 1 GB per reader for them).
#   scripts/compare_damaged_summaries.sh PROGRAM DB_PATH WORK_DIR [OLD_PROGRAM]
# Needs twice the database's size free in WORK_DIR. One line per damage and command.
set -u
new=$1 undamaged=$2 work=$3 old=${4:-}
here=$(dirname "$0")
mkdir -p "$work"
mapfile -t sessions < <(python3 -c "
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)
for (s,) in db.execute('SELECT crawl_session_id FROM crawl_metadata ORDER BY id'): print(s)" "$undamaged")
sql() {  # DB SQL: run as the sqlite3 shell runs it (foreign keys off)
  python3 -c "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.close()" "$1" "$2"
}
reshape() {
  echo "CREATE TABLE moved AS SELECT * FROM page_summaries; DROP TABLE page_summaries;
        CREATE TABLE page_summaries $1; INSERT INTO page_summaries SELECT * FROM moved; DROP TABLE moved; $2"
}
columns="url, html_content, request_headers, response_headers, status_code, crawl_timestamp, crawl_config, app_version, crawl_session_id, redirected_to, outgoing_links, segment_name"
replace="INSERT OR REPLACE INTO pages (id, $columns) SELECT id, ${columns/status_code/500} FROM pages WHERE id % 400 = 7;"
# The triggers as the build before this one made them.
older_triggers="DROP TRIGGER page_summaries_output_added; DROP TRIGGER page_summaries_output_changed;
DROP TRIGGER page_summaries_output_removed; DROP TRIGGER page_summaries_page_added;
DROP TRIGGER page_summaries_page_changed; DROP TRIGGER page_summaries_page_removed;
CREATE TRIGGER page_summaries_output_added AFTER INSERT ON analyzer_outputs BEGIN DELETE FROM page_summaries WHERE page_id = NEW.page_id; END;
CREATE TRIGGER page_summaries_output_changed AFTER UPDATE ON analyzer_outputs BEGIN DELETE FROM page_summaries WHERE page_id IN (OLD.page_id, NEW.page_id); END;
CREATE TRIGGER page_summaries_output_removed AFTER DELETE ON analyzer_outputs BEGIN DELETE FROM page_summaries WHERE page_id = OLD.page_id; END;
CREATE TRIGGER page_summaries_page_changed AFTER UPDATE ON pages BEGIN DELETE FROM page_summaries WHERE page_id IN (OLD.id, NEW.id); END;
CREATE TRIGGER page_summaries_page_removed AFTER DELETE ON pages BEGIN DELETE FROM page_summaries WHERE page_id = OLD.id; END;"
names=(claims_2^30 replaced replaced_under_older_triggers stale renamed_column text_page_id null_blobs without_rowid)
damages=(
  "UPDATE page_summaries SET summary = x'01808080800478da0300000001';"
  "$replace"
  "$older_triggers $replace"
  "DROP TRIGGER page_summaries_page_changed; DROP TRIGGER page_summaries_output_changed;
   UPDATE pages SET status_code = 500 WHERE id % 400 = 11;
   UPDATE analyzer_outputs SET output_data = '[]' WHERE analyzer_name = 'warnings' AND page_id % 400 = 13;"
  "ALTER TABLE page_summaries RENAME COLUMN summary TO summary_bytes;"
  "$(reshape "(page_id TEXT PRIMARY KEY, summary BLOB NOT NULL)" "")"
  "$(reshape "(page_id INTEGER PRIMARY KEY, summary BLOB)" "UPDATE page_summaries SET summary = NULL WHERE page_id % 2 = 0;")"
  "$(reshape "(page_id INTEGER PRIMARY KEY, summary BLOB NOT NULL) WITHOUT ROWID" "")"
)
commands=("issues --json" "issues --summary --json" "issues --json --session-id ${sessions[0]}"
          "diff --json ${sessions[0]} ${sessions[${#sessions[@]} - 1]}" "export --output-type jsonl-summary" "mcp")
run() {  # PROGRAM DB COMMAND NAME: prints "exit peak-KB"; the answer in $work/NAME.out
  local program=$1 db=$2 command=$3 name=$4
  local uri="file:$db?mode=ro"
  case $command in
    mcp) /usr/bin/time -f "%x %M" -o "$work/$name.mem" python3 "$here/mcp_reading_dump.py" "$program" "$db" \
           > "$work/$name.out" 2>/dev/null ;;
    export*) rm -f "$work/$name.out"
             /usr/bin/time -f "%x %M" -o "$work/$name.mem" "$program" $command --output-file "$work/$name.out" \
               --db-path "$uri" > /dev/null 2>&1 ;;
    *) /usr/bin/time -f "%x %M" -o "$work/$name.mem" "$program" $command --db-path "$uri" > "$work/$name.out" 2>&1 ;;
  esac
  tail -1 "$work/$name.mem"
}
declare -a before
for i in "${!commands[@]}"; do
  before[$i]=$(run "$new" "$undamaged" "${commands[$i]}" "undamaged$i")
  echo "undamaged, ${commands[$i]}: exit/KB ${before[$i]}"
done
for d in "${!names[@]}"; do
  for i in "${!commands[@]}"; do
    cp "$undamaged" "$work/damaged.db"
    sql "$work/damaged.db" "${damages[$d]}"
    cp "$work/damaged.db" "$work/records.db"
    sql "$work/records.db" "DELETE FROM page_summaries;"
    line="${names[$d]}, ${commands[$i]}: exit/KB $(run "$new" "$work/damaged.db" "${commands[$i]}" damaged)"
    run "$new" "$work/records.db" "${commands[$i]}" records > /dev/null
    cmp -s "$work/damaged.out" "$work/records.out" && line="$line as the records" || line="$line DIFFERENT"
    line="$line (undamaged ${before[$i]#* })"
    if [ -n "$old" ] && [ "$d" != 0 ]; then
      cp "$undamaged" "$work/damaged.db"  # a fresh damaged copy: the MCP server may have mended it
      sql "$work/damaged.db" "${damages[$d]}"
      line="$line; older build: exit/KB $(run "$old" "$work/damaged.db" "${commands[$i]}" older)"
      cmp -s "$work/older.out" "$work/records.out" && line="$line as the records" || line="$line DIFFERENT"
    fi
    echo "$line"
    rm -f "$work"/damaged.db* "$work"/records.db*
  done
done
