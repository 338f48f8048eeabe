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
import subprocess
import sys


def main():
    program, db_path = sys.argv[1:3]
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    sessions = [r[0] for r in db.execute("SELECT crawl_session_id FROM crawl_metadata ORDER BY id")]
    db.close()
    server = subprocess.Popen([program, "mcp", "--db-path", db_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    next_id = [0]

    def call(method, params):
        next_id[0] += 1
        server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": next_id[0], "method": method,
                                       "params": params}) + "\n")
        server.stdin.flush()
        while True:
            line = server.stdout.readline()
            if not line:
                raise SystemExit("the server closed its output")
            answer = json.loads(line)
            if answer.get("id") == next_id[0]:
                return line

    def tool(name, arguments):
        line = call("tools/call", {"name": name, "arguments": arguments})
        print(name, json.dumps(arguments, sort_keys=True), line.rstrip("\n"))
        text = json.loads(line)["result"]["content"][0]["text"]
        try:
            return json.loads(text)
        except ValueError:
            return {}

    call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "dump", "version": "1"}})
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
    server.stdin.flush()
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
    server.stdin.close()
    server.wait(timeout=60)


if __name__ == "__main__":
    main()
