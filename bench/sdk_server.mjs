// The comparison server of bench/mcp_http_bench.cpp: a minimal MCP server built from the
// official TypeScript SDK's own server classes, over streamable HTTP with JSON answers and
// sessions, ten trivial tools. Prints "port N" once it listens on 127.0.0.1.
//   node sdk_server.mjs SDK_DIR
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const sdkDir = process.argv[2];
const load = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules', p)).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/dist/esm/server/mcp.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js');
const { z } = await load('zod/index.js');

const names = ['check_page', 'compare_crawls', 'crawl_status', 'issues_summary', 'list_crawls', 'page_report',
  'query_issues', 'search_docs', 'serp_preview', 'start_crawl'];
const transports = new Map();

async function newSession() {
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  for (const name of names) {
    server.registerTool(name, { description: `The ${name} tool.`, inputSchema: { url: z.string().optional() } },
      async () => ({ content: [{ type: 'text', text: '{}' }] }));
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  await server.connect(transport);
  return transport;
}

const httpServer = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
  const id = req.headers['mcp-session-id'];
  const transport = id ? transports.get(id) : await newSession();
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res, body);
});
httpServer.keepAliveTimeout = 5000;
httpServer.listen(0, '127.0.0.1', () => console.log(`port ${httpServer.address().port}`));
