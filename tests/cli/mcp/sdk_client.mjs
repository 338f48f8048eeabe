// Drives `corvane mcp` with the official MCP TypeScript SDK client, over stdio or HTTP.
//   node sdk_client.mjs SDK_DIR stdio PROGRAM DB_PATH SITE_URL
//   node sdk_client.mjs SDK_DIR http  URL TOKEN SITE_URL
// Prints "ok" and exits 0 when every step passed; the failing step and exit 1 otherwise.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, mode, a, b, siteUrl] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');

let step = 'connect';
function check(condition, what) {
  if (!condition) throw new Error(what);
}
function textOf(result) {
  check(Array.isArray(result.content) && result.content.length === 1 && result.content[0].type === 'text',
    'one text item expected: ' + JSON.stringify(result));
  return result.content[0].text;
}

const client = new Client({ name: 'corvane-test', version: '1.0.0' });
try {
  let transport;
  if (mode === 'stdio') {
    const { StdioClientTransport } = await sdk('client/stdio.js');
    transport = new StdioClientTransport({ command: a, args: ['mcp', '--db-path', b], stderr: 'inherit' });
  } else {
    const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
    transport = new StreamableHTTPClientTransport(new URL(a), { requestInit: { headers: { Authorization: 'Bearer ' + b } } });
  }
  await client.connect(transport);
  check(client.getServerVersion().name === 'pelto', 'server name');

  step = 'tools/list';
  const tools = (await client.listTools()).tools.map((t) => t.name);
  check(JSON.stringify(tools) === JSON.stringify(['check_page', 'compare_crawls', 'crawl_status', 'issues_summary',
    'list_crawls', 'page_report', 'query_issues', 'search_docs', 'serp_preview', 'start_crawl']), 'ten tools: ' + tools);

  step = 'list_crawls';
  const crawls = await client.callTool({ name: 'list_crawls', arguments: {} });
  check(crawls.isError === false, 'list_crawls failed');
  JSON.parse(textOf(crawls));

  step = 'check_page';
  const page = await client.callTool({ name: 'check_page', arguments: { url: siteUrl } });
  check(page.isError === false, 'check_page failed');
  const pageReply = JSON.parse(textOf(page));
  check(!pageReply.error, 'check_page error: ' + textOf(page));

  step = 'start_crawl';
  const started = JSON.parse(textOf(await client.callTool({ name: 'start_crawl', arguments: { url: siteUrl, max_pages: 5 } })));
  check(typeof started.job_id === 'string', 'no job id: ' + JSON.stringify(started));

  step = 'crawl_status';
  const deadline = Date.now() + 120000;
  let status;
  for (;;) {
    status = JSON.parse(textOf(await client.callTool({ name: 'crawl_status', arguments: { job_id: started.job_id } })));
    if (status.state !== 'running') break;
    check(Date.now() < deadline, 'crawl still running after 120 s');
    await new Promise((r) => setTimeout(r, 200));
  }
  check(status.state === 'finished', 'crawl ended as ' + JSON.stringify(status));

  step = 'bad arguments';
  const bad = await client.callTool({ name: 'check_page', arguments: { url: 42 } });
  check(bad.isError === true && textOf(bad).startsWith('failed to deserialize parameters: '), 'bad arguments: ' + JSON.stringify(bad));

  await client.close();
  console.log('ok');
  process.exit(0);
} catch (e) {
  console.log(`step ${step} failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
}
