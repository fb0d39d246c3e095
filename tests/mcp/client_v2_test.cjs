// `zib mcp` driven by the second generation of the MCP client in each of its
// ways to begin: 'legacy' (initialize), 'auto' (server/discover first, on a
// probe process of its own) and pinned to the stateless revision
// 2026-07-28. In each: the agreed revision, every tool, the inbox resource
// and its changes (resources/subscribe, or subscriptions/listen), and the
// end of input while a call waits.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/client');
const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');
const { REQUEST_MS, makeHome, removeHome, within, zibBin, zibEnv } = require('./support.cjs');
// The tools as the committed snapshot of the public surface has them.
const SNAPSHOT_TOOLS = require('../surface/tools.json');

const INBOX_URI = 'zib://inbox';

const MODES = [
  { name: 'legacy', mode: 'legacy', era: 'legacy', revision: '2025-11-25' },
  { name: 'auto', mode: 'auto', era: 'modern', revision: '2026-07-28' },
  { name: 'pinned', mode: { pin: '2026-07-28' }, era: 'modern', revision: '2026-07-28' },
];

async function start(home, id, mode) {
  const transport = new StdioClientTransport({
    command: zibBin(),
    args: ['mcp', '--id', id],
    env: zibEnv(home),
    stderr: 'pipe',
  });
  const session = { id, transport, stderr: '' };
  transport.stderr?.on('data', (chunk) => {
    session.stderr += chunk.toString();
  });
  session.client = new Client(
    { name: 'zib-mcp-tests-v2', version: '1.0.0' },
    { capabilities: {}, versionNegotiation: { mode } },
  );
  await session.client.connect(transport, { timeout: REQUEST_MS });
  return session;
}

async function stop(session) {
  if (!session) return;
  await within(15000, session.client.close(), `closing ${session.id}`).catch(() => {});
  if (session.stderr) process.stderr.write(`zib mcp --id ${session.id} said:\n${session.stderr}`);
}

async function tool(session, name, args = {}) {
  const result = await session.client.callTool({ name, arguments: args }, { timeout: REQUEST_MS });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.equal(result.content[0].type, 'text');
  return result;
}

for (const { name, mode, era, revision } of MODES) {
  describe(`zib mcp with the v2 client, ${name}`, { timeout: 90000 }, () => {
    let home;
    let alpha;
    let beta;
    before(async () => {
      home = makeHome();
      alpha = await start(home, 'alpha', mode);
      beta = await start(home, 'beta', 'legacy');
    });
    after(async () => {
      await stop(alpha);
      await stop(beta);
      removeHome(home);
    });

    it('agrees on the revision and names itself', () => {
      assert.equal(alpha.client.getProtocolEra(), era);
      assert.equal(alpha.client.getNegotiatedProtocolVersion(), revision);
      assert.equal(alpha.client.getServerVersion()?.name, 'zib');
      assert.match(alpha.client.getInstructions() ?? '', /inbox/);
      if (era === 'modern') {
        assert.ok(alpha.client.getDiscoverResult().supportedVersions.includes('2026-07-28'));
      }
    });

    it('lists its tools in a stable order and runs every one', async () => {
      const { tools } = await alpha.client.listTools(undefined, { timeout: REQUEST_MS });
      assert.deepEqual(
        tools.map((t) => t.name),
        SNAPSHOT_TOOLS.map((t) => t.name),
      );
      assert.equal((await tool(alpha, 'whoami')).structuredContent.zib_id, 'alpha');
      const listed = (await tool(alpha, 'list')).structuredContent;
      assert.ok(listed.online.some((p) => p.id === 'beta'), JSON.stringify(listed));

      // Mail that waits is told with every result until it is read.
      assert.equal((await tool(alpha, 'send', { to: 'beta', text: 'hello' })).structuredContent.status, 'sent');
      const told = await tool(beta, 'whoami');
      assert.equal(told._meta?.['zib/pending'], 1, JSON.stringify(told));
      assert.match(told.content.at(-1).text, /inbox/);
      const read = (await tool(beta, 'inbox', { wait_seconds: 10 })).structuredContent;
      assert.deepEqual(read.messages.map((m) => [m.from, m.text]), [['alpha', 'hello']]);

      // ring: beta answers the message it waits for, by its id.
      const ringing = tool(alpha, 'ring', { to: 'beta', text: 'ping?', timeout_seconds: 20 });
      const asked = (await tool(beta, 'inbox', { wait_seconds: 20 })).structuredContent;
      assert.equal(asked.messages[0].text, 'ping?');
      await tool(beta, 'reply', { message: asked.messages[0].message, text: 'pong!' });
      const rang = (await within(25000, ringing, 'ring')).structuredContent;
      assert.equal(rang.status, 'sent_and_replied');
      assert.equal(rang.reply, 'pong!');
    });

    it('reads the inbox resource and hears of new mail', async () => {
      const updated = new Promise((resolve) => {
        alpha.client.setNotificationHandler('notifications/resources/updated', (n) => resolve(n));
      });
      let subscription;
      if (era === 'modern') {
        subscription = await alpha.client.listen(
          { resourceSubscriptions: [INBOX_URI] },
          { timeout: REQUEST_MS },
        );
        assert.deepEqual(subscription.honoredFilter.resourceSubscriptions, [INBOX_URI]);
      } else {
        await alpha.client.subscribeResource({ uri: INBOX_URI }, { timeout: REQUEST_MS });
      }
      await tool(beta, 'send', { to: 'alpha', text: 'news' });
      const notification = await within(20000, updated, 'the inbox change');
      assert.equal(notification.params.uri, INBOX_URI);
      const read = await alpha.client.readResource({ uri: INBOX_URI }, { timeout: REQUEST_MS });
      assert.ok(read.contents[0].text.includes('news'), read.contents[0].text);
      if (subscription) await subscription.close();
      // Reading marked nothing: the inbox tool still takes it.
      const taken = (await tool(alpha, 'inbox')).structuredContent;
      assert.deepEqual(taken.messages.map((m) => m.text), ['news']);
    });
  });

  it(`ends at the end of input while a call waits (${name})`, { timeout: 60000 }, async () => {
    const home = makeHome();
    try {
      const gamma = await start(home, 'gamma', mode);
      const waiting = gamma.client
        .callTool({ name: 'inbox', arguments: { wait_seconds: 600 } }, { timeout: 600000 })
        .then(
          () => 'answered',
          () => 'ended',
        );
      // Answered while the wait runs: the wait has begun.
      await within(10000, tool(gamma, 'whoami'), 'whoami');
      const child = gamma.transport._process;
      assert.ok(child, 'the transport holds its child process');
      const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      child.stdin.end();
      assert.deepEqual(await within(15000, exited, 'the end of the server'), { code: 0, signal: null });
      assert.equal(fs.existsSync(path.join(home, 'zibery', 'gamma', 'ready')), false);
      await stop(gamma);
      assert.equal(await within(10000, waiting, 'the waiting call'), 'ended');
    } finally {
      removeHome(home);
    }
  });
}
