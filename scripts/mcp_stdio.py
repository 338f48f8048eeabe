"""The program's MCP server over standard input and output, for the reading scripts: one
request at a time, each answer returned as the line the server sent."""
import json
import subprocess


class McpStdio:
    def __init__(self, program, db_path, client_name):
        self.server = subprocess.Popen([program, "mcp", "--db-path", db_path], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                       bufsize=1)
        self.next_id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": client_name, "version": "1"}})
        self._send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def _send(self, message):
        self.server.stdin.write(json.dumps(message) + "\n")
        self.server.stdin.flush()

    def call(self, method, params):
        """The answer's line, as the server wrote it."""
        self.next_id += 1
        self._send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            line = self.server.stdout.readline()
            if not line:
                raise SystemExit("the server closed its output")
            if json.loads(line).get("id") == self.next_id:
                return line

    def close(self, timeout):
        self.server.stdin.close()
        self.server.wait(timeout=timeout)
