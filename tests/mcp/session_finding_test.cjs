// `zib mcp` without --id or ZIB, as a client on a fresh machine starts it:
// the environment bare but for what the client's stdio transport passes on
// (no QRV_HOME, HOME a temporary folder), so the home is the default one
// below HOME. This test process stands for the assistant: it brings its
// session's perch up watching itself, as a start hook does, then starts
// the server, whose parent it is. The server serves the one perch that
// watches it; with none, or two, it serves all the same, and every tool
// call says why and names the fix.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const {
  REQUEST_MS,
  call,
  connectServer,
  expectServedWithWhy,
  makeHome,
  removeHome,
  stopSession,
  within,
  zibBin,
} = require('./support.cjs');

// What the transport passes to a server by default, HOME aside.
function bareEnv(home) {
  return {
    HOME: home,
    PATH: process.env.PATH || '/usr/bin:/bin',
    SHELL: process.env.SHELL || '/bin/sh',
    TERM: process.env.TERM || 'dumb',
  };
}

// The session's start hook: a live perch with a new id, in the background,
// watching this process. What it says when it is up: its id, its folder.
function startSessionPerch(home, prefix) {
  const args = ['perch', '--new', prefix, '--state', 'live', '--detach'];
  args.push('--watch-pid', String(process.pid), '--json');
  const out = execFileSync(zibBin(), args, {
    env: bareEnv(home),
    timeout: 20000,
    encoding: 'utf8',
  });
  const started = JSON.parse(out);
  assert.equal(typeof started.zib_id, 'string', out);
  assert.ok(started.zib_id.startsWith(prefix), out);
  return { id: started.zib_id, dir: started.dir };
}

// `zib mcp` with no id, as the client starts it in a bare environment.
function serverWithoutId(home) {
  return connectServer(['mcp'], { HOME: home }, 'no id');
}

describe('zib mcp finding its session perch', { timeout: 90000 }, () => {
  let home;
  const perches = [];

  before(() => {
    home = makeHome();
  });

  after(() => {
    for (const id of perches) {
      try {
        execFileSync(zibBin(), ['stop', id], {
          env: bareEnv(home),
          timeout: 20000,
          stdio: 'ignore',
        });
      } catch {
        // down already; it ends with this process in any case
      }
    }
    removeHome(home);
  });

  it('says in every tool call that no perch watches its parent', async () => {
    const session = await serverWithoutId(home);
    try {
      await expectServedWithWhy(
        session,
        `no perch watches this server's parent process (pid ${process.pid}): pass --id ID or set ZIB`,
      );
    } finally {
      await stopSession(session);
    }
  });

  it('serves the one perch that watches its parent, found in the default home', async () => {
    const { id, dir } = startSessionPerch(home, 'sess');
    perches.push(id);
    // The default home lies below HOME.
    assert.ok(path.resolve(dir).startsWith(home + path.sep), dir);
    assert.ok(fs.existsSync(path.join(dir, 'info.json')), dir);

    const transport = new StdioClientTransport({
      command: zibBin(),
      args: ['mcp'],
      env: { HOME: home },
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => {
      stderr += chunk.toString();
    });
    const client = new Client({ name: 'zib-mcp-tests', version: '1.0.0' }, { capabilities: {} });
    try {
      await client.connect(transport, { timeout: REQUEST_MS });
      await client.listTools(undefined, { timeout: REQUEST_MS });
      const me = await call({ client }, 'whoami');
      assert.equal(me.zib_id, id, stderr);
    } finally {
      await within(15000, client.close(), 'closing the session').catch(() => {
        if (transport.pid) process.kill(transport.pid, 'SIGKILL');
      });
    }
    // The start hook holds the perch up: the server used it and said so.
    assert.ok(stderr.includes(`zib mcp: using perch ${id}, which is up already`), stderr);
  });

  it('says in every tool call that two perches watch its parent, naming both', async () => {
    perches.push(startSessionPerch(home, 'sess').id);
    assert.equal(perches.length, 2);
    const session = await serverWithoutId(home);
    try {
      const names = [...perches].sort().join(', ');
      await expectServedWithWhy(
        session,
        `several perches watch this server's parent process (pid ${process.pid}): ${names}: pass --id ID`,
      );
    } finally {
      await stopSession(session);
    }
  });
});
