#!/usr/bin/env python3
"""Compares what two crawls stored: every page of each database's newest session (or the
sessions named), matched by URL, column by column, and its analyzer outputs by name.
Left out: row ids, the session id, crawl_timestamp and created_at, the Date response
header, and the page's measured ttfb_millis and total_load_time_millis, which differ from
run to run. Crawl the same site with both builds of the program, then
  scripts/compare_stored.py OLD_DB NEW_DB [OLD_SESSION NEW_SESSION]
Prints the page count and up to 10 differences; exit 0 when everything is equal."""
import re
import sqlite3
import sys

PAGE_COLUMNS = ("url", "html_content", "request_headers", "response_headers", "status_code", "crawl_config",
                "app_version", "redirected_to", "outgoing_links", "segment_name")
DATE_HEADER = re.compile(r'"date":"[^"]*"')
TIMINGS = re.compile(r'"(ttfb_millis|total_load_time_millis)":[0-9.eE+-]+')


def stored(path, session):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    if session is None:
        session = db.execute("SELECT crawl_session_id FROM crawl_metadata ORDER BY id DESC LIMIT 1").fetchone()[0]
    pages = {}
    query = f"SELECT id, {', '.join(PAGE_COLUMNS)} FROM pages WHERE crawl_session_id = ?1 ORDER BY id"
    for row in db.execute(query, (session,)):
        values = list(row[1:])
        values[3] = DATE_HEADER.sub('"date":""', values[3])
        outputs = [(name, TIMINGS.sub(r'"\1":0', data)) for name, data in db.execute(
            "SELECT analyzer_name, output_data FROM analyzer_outputs WHERE page_id = ?1 ORDER BY analyzer_name, id",
            (row[0],))]
        pages.setdefault(values[0], []).append((values, outputs))
    return pages


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    sessions = sys.argv[3:5] if len(sys.argv) == 5 else (None, None)
    old, new = stored(sys.argv[1], sessions[0]), stored(sys.argv[2], sessions[1])
    differences = []
    for url in sorted(set(old) | set(new)):
        a, b = old.get(url, []), new.get(url, [])
        if len(a) != len(b):
            differences.append(f"{url}: {len(a)} row(s) against {len(b)}")
            continue
        for (va, oa), (vb, ob) in zip(sorted(a), sorted(b)):
            differences += [f"{url}: {c}" for c, x, y in zip(PAGE_COLUMNS, va, vb) if x != y]
            if [n for n, _ in oa] != [n for n, _ in ob]:
                differences.append(f"{url}: outputs {[n for n, _ in oa]} against {[n for n, _ in ob]}")
            else:
                differences += [f"{url}: output {n}" for (n, x), (_, y) in zip(oa, ob) if x != y]
    print(f"{sum(len(v) for v in old.values())} and {sum(len(v) for v in new.values())} pages; "
          f"{len(differences)} difference(s)")
    for line in differences[:10]:
        print("  " + line)
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
