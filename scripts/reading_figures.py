#!/usr/bin/env python3
"""Times the MCP reading tools on one stored session through the program's stdio server.

    scripts/reading_figures.py PROGRAM DB_PATH SESSION_ID [PAGES]

Prints the wall time of the first query_issues call (the session's issues collected),
of PAGES further query_issues pages of 100 (warm: served from the cache), of a first
and a second page under a filter, and of issues_summary and page_report after them,
then the server's peak resident memory. The server reads the database only.
"""
import json
import sys
import time

from mcp_stdio import McpStdio


def main():
    program, db_path, session = sys.argv[1:4]
    pages = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    server = McpStdio(program, db_path, "figures")

    def tool(name, arguments):
        started = time.perf_counter()
        answer = json.loads(server.call("tools/call", {"name": name, "arguments": arguments}))
        took = time.perf_counter() - started
        text = answer["result"]["content"][0]["text"]
        return took, json.loads(text)

    took, first = tool("query_issues", {"session_id": session, "limit": 100})
    print(f"query_issues first page: {took * 1000:.1f} ms (total {first.get('total')})")
    warm = []
    offset = 100
    for _ in range(pages):
        took, answer = tool("query_issues", {"session_id": session, "limit": 100, "offset": offset})
        warm.append(took)
        offset = answer.get("next_offset") or 0
    warm.sort()
    print(f"query_issues warm pages: median {warm[len(warm) // 2] * 1000:.2f} ms, max {warm[-1] * 1000:.2f} ms"
          f" over {len(warm)} pages")
    took, answer = tool("query_issues", {"session_id": session, "limit": 100, "min_severity": "high"})
    print(f"query_issues first page under a new filter: {took * 1000:.1f} ms (total {answer.get('total')})")
    took, answer = tool("query_issues", {"session_id": session, "limit": 100, "min_severity": "high",
                                         "offset": 100})
    print(f"query_issues second page under it: {took * 1000:.2f} ms")
    took, _ = tool("issues_summary", {"session_id": session})
    print(f"issues_summary (warm): {took * 1000:.1f} ms")
    url = first["issues"][0]["url"] if first.get("issues") else ""
    took, _ = tool("page_report", {"session_id": session, "url": url})
    print(f"page_report (warm): {took * 1000:.1f} ms")
    with open(f"/proc/{server.server.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM"):
                print("server peak RSS:", line.split(":", 1)[1].strip())
    server.close(timeout=30)


if __name__ == "__main__":
    main()
