#!/usr/bin/env python3
"""Prints the answers of the MCP reading tools on one stored database, one per line, for a
byte comparison of two builds (the answers' texts as the server sent them):

    scripts/mcp_reading_dump.py PROGRAM DB_PATH > answers.txt

list_crawls; for each session: issues_summary, query_issues pages (the first three, and the
first two under each of a few filters), page_report of the first URLs with issues and of
one URL that was not crawled; compare_crawls of every pair of sessions, both ways. The
server reads the database only.
"""
import json
import sqlite3
import sys

from mcp_stdio import McpStdio


def main():
    program, db_path = sys.argv[1:3]
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    sessions = [r[0] for r in db.execute("SELECT crawl_session_id FROM crawl_metadata ORDER BY id")]
    db.close()
    server = McpStdio(program, db_path, "dump")

    def tool(name, arguments):
        line = server.call("tools/call", {"name": name, "arguments": arguments})
        print(name, json.dumps(arguments, sort_keys=True), line.rstrip("\n"))
        text = json.loads(line)["result"]["content"][0]["text"]
        try:
            return json.loads(text)
        except ValueError:
            return {}

    tool("list_crawls", {})
    filters = [{}, {"min_severity": "high"}, {"min_severity": "critical"}, {"category": "meta"},
               {"key": "link.to_redirect"}, {"key": "content.short_sentence"}]
    for s in sessions:
        tool("issues_summary", {"session_id": s})
        urls = []
        for f in filters:
            offset = 0
            for page in range(3 if not f else 2):
                answer = tool("query_issues", dict(f, session_id=s, limit=100, offset=offset))
                for issue in answer.get("issues", []):
                    if issue.get("url") not in urls:
                        urls.append(issue.get("url"))
                offset = answer.get("next_offset")
                if offset is None:
                    break
        if urls:
            prefix = urls[0].rsplit("/", 1)[0] + "/1"
            tool("query_issues", {"session_id": s, "url_prefix": prefix, "limit": 100})
        for url in urls[:5] + ["http://127.0.0.1:1/not-crawled"]:
            tool("page_report", {"session_id": s, "url": url})
    for a in sessions:
        for b in sessions:
            if a != b:
                tool("compare_crawls", {"base_session": a, "compare_session": b})
    server.close(timeout=60)


if __name__ == "__main__":
    main()
