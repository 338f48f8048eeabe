#!/usr/bin/env bash
# Writes every export type of one stored session with two builds of the program and
# compares the outputs byte for byte; prints one line per type with each build's wall
# time, peak resident memory and peak anonymous memory (the first also counts the pages
# of the database file the program maps). NEW_PROGRAM "-" skips the second build.
#   scripts/compare_exports.sh OLD_PROGRAM NEW_PROGRAM DB_PATH [SESSION_ID] [TYPES...]
# The html-folder index carries the time it was written; that one line is left out of
# the comparison. Exit 0 when every compared type is equal, 1 otherwise.
set -u
old=$1 new=$2 db=$3 session=${4:-}
shift $(( $# < 4 ? $# : 4 ))
types=("$@")
[ ${#types[@]} -eq 0 ] && types=(json jsonl jsonl-summary xml csv csv-flat html-folder json-files sitemap broken-links)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
session_args=()
[ -n "$session" ] && session_args=(--session-id "$session")
status=0

run() {  # program, type, output, extra arguments
  local program=$1 type=$2 out=$3
  shift 3
  if [ "$program" = - ]; then echo "0 0 0" > "$out.time"; echo 0 > "$out.rc"; mkdir -p "$out"; return; fi
  "$(dirname "$0")/peak_memory.py" "$out.time" "$program" export --db-path "$db" "${session_args[@]}" \
    --output-type "$type" --output-file "$out" "$@" > "$out.log" 2>&1
  echo $? > "$out.rc"
}

same() {  # two outputs, files or folders
  if [ -d "$1" ]; then
    [ -f "$1/index.html" ] && sed -i '/Generated/d' "$1/index.html" "$2/index.html"
    diff -r -q "$1" "$2" > /dev/null
  else
    cmp -s "$1" "$2"
  fi
}

for type in "${types[@]}"; do
  variants=("")
  [ "$type" = jsonl ] || [ "$type" = jsonl-summary ] &&
    variants=("" "--aggregate-warnings" "--include-ngrams --min-severity high")
  for extra in "${variants[@]}"; do
    name="$type${extra// /}"
    # shellcheck disable=SC2086
    run "$old" "$type" "$work/old-$name" $extra
    # shellcheck disable=SC2086
    run "$new" "$type" "$work/new-$name" $extra
    read -r old_s old_kb old_anon < "$work/old-$name.time"
    read -r new_s new_kb new_anon < "$work/new-$name.time"
    verdict=equal
    if [ "$(cat "$work/old-$name.rc")" != 0 ] || [ "$(cat "$work/new-$name.rc")" != 0 ]; then
      verdict="exit $(cat "$work/old-$name.rc")/$(cat "$work/new-$name.rc")"
      status=1
    elif [ "$new" = - ]; then
      verdict=-
    elif ! same "$work/old-$name" "$work/new-$name"; then
      verdict=DIFFERENT
      status=1
    fi
    rm -rf "$work/old-$name" "$work/new-$name"
    printf '%-36s %-9s old %7ss %8d KB (anon %8d)   new %7ss %8d KB (anon %8d)\n' "$name" "$verdict" \
      "$old_s" "$old_kb" "$old_anon" "$new_s" "$new_kb" "$new_anon"
  done
done
exit $status
