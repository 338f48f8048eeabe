// Drives `corvane mcp --hosted` with the official MCP TypeScript SDK client over
// streamable HTTP with a bearer token.
//   node hosted_sdk_client.mjs SDK_DIR URL TOKEN SITE_URL
// Prints "job JOB_ID" and "ok" and exits 0 when every step passed; the failing step and
// exit 1 otherwise.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, url, token, siteUrl] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

let step = 'connect';
function check(condition, what) {
  if (!condition) throw new Error(what);
}
function textOf(result) {
  check(Array.isArray(result.content) && result.content.length === 1 && result.content[0].type === 'text',
    'one text item expected: ' + JSON.stringify(result));
  return result.content[0].text;
}

const client = new Client({ name: 'corvane-hosted-test', version: '1.0.0' });
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  await client.connect(transport);
  // The hosted transport is stateless: initialize opened no session, and every later
  // request is served on its own.
  check(transport.sessionId === undefined, 'no session id expected, got ' + transport.sessionId);
  const info = client.getServerVersion();
  check(info.name === 'pelto-hosted' && info.title === 'Corvane', 'server info: ' + JSON.stringify(info));
  check(client.getInstructions().startsWith('Corvane (pelto), hosted connector:'), 'instructions');

  step = 'tools/list';
  const listed = (await client.listTools()).tools;
  check(JSON.stringify(listed.map((t) => t.name)) === JSON.stringify(['check_page', 'compare_crawls', 'crawl_status',
    'issues_summary', 'list_crawls', 'page_report', 'query_issues', 'search_docs', 'serp_preview', 'start_crawl']),
    'ten tools: ' + listed.map((t) => t.name));
  check(listed.every((t) => t.annotations.destructiveHint === false), 'destructiveHint false everywhere');

  step = 'check_page';
  const page = await client.callTool({ name: 'check_page', arguments: { url: siteUrl } });
  check(page.isError === false, 'check_page failed: ' + JSON.stringify(page));
  const pageReply = JSON.parse(textOf(page));
  check(!pageReply.error && Array.isArray(pageReply.issues), 'check_page reply: ' + textOf(page));

  step = 'start_crawl';
  const started = JSON.parse(textOf(await client.callTool({ name: 'start_crawl', arguments: { url: siteUrl, max_pages: 5 } })));
  check(typeof started.job_id === 'string', 'no job id: ' + JSON.stringify(started));
  console.log('job ' + started.job_id);

  step = 'crawl_status';
  const status = JSON.parse(textOf(await client.callTool({ name: 'crawl_status', arguments: { job_id: started.job_id } })));
  check(status.state === 'queued', 'no worker runs, so the job stays queued: ' + JSON.stringify(status));

  step = 'bad arguments';
  const bad = await client.callTool({ name: 'check_page', arguments: {} });
  check(bad.isError === true && textOf(bad).startsWith('failed to deserialize parameters: '), 'bad arguments: ' + JSON.stringify(bad));

  await client.close();
  console.log('ok');
  process.exit(0);
} catch (e) {
  console.log(`step ${step} failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
}
