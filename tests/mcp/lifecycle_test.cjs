// The process of `zib mcp`, started directly: its perch is up while it
// serves, and down again after the end of its input or a signal; without a
// usable perch id, or with arguments it does not take, it serves and says
// why in every tool call.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  connectServer,
  expectServedWithWhy,
  makeHome,
  removeHome,
  stopSession,
  waitFor,
  within,
  zibBin,
  zibEnv,
} = require('./support.cjs');

const INITIALIZE = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: {
    protocolVersion: '2025-06-18',
    capabilities: {},
    clientInfo: { name: 'zib-mcp-tests', version: '1.0.0' },
  },
};

// A started `zib mcp` with its output lines and its exit.
function startServer(children, home, args, extraEnv = {}) {
  const child = spawn(zibBin(), args, { env: zibEnv(home, extraEnv), stdio: 'pipe' });
  children.add(child);
  const server = { child, stderr: '', lines: [], pending: '' };
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    server.pending += chunk.toString();
    let end;
    while ((end = server.pending.indexOf('\n')) >= 0) {
      server.lines.push(server.pending.slice(0, end));
      server.pending = server.pending.slice(end + 1);
    }
    while (waiters.length > 0 && server.lines.length > 0) waiters.shift()(server.lines.shift());
  });
  child.stderr.on('data', (chunk) => {
    server.stderr += chunk.toString();
  });
  server.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  // The next output line; fails at once when the server ends without one.
  server.nextLine = (what) =>
    within(
      10000,
      Promise.race([
        new Promise((resolve) => {
          if (server.lines.length > 0) resolve(server.lines.shift());
          else waiters.push(resolve);
        }),
        server.exited.then((exit) => {
          throw new Error(`${what}: zib mcp exited (${JSON.stringify(exit)}): ${server.stderr}`);
        }),
      ]),
      what,
    );
  return server;
}

function listPerches(home) {
  const out = execFileSync(zibBin(), ['list', '--json'], {
    env: zibEnv(home),
    timeout: 10000,
    encoding: 'utf8',
  });
  return JSON.parse(out);
}

function isOnline(home, id) {
  return listPerches(home).online.some((perch) => perch.id === id);
}

describe('zib mcp process', { timeout: 90000 }, () => {
  let home;
  const children = new Set();

  before(() => {
    home = makeHome();
  });

  after(() => {
    for (const child of children) child.kill('SIGKILL');
    removeHome(home);
  });

  // Each way of ending takes the perch down: registry row and ready marker
  // gone, record kept.
  const endings = [
    { how: 'the end of its input', end: (child) => child.stdin.end() },
    { how: 'SIGTERM', end: (child) => child.kill('SIGTERM') },
    { how: 'SIGINT', end: (child) => child.kill('SIGINT') },
    { how: 'SIGHUP', end: (child) => child.kill('SIGHUP') },
  ];
  endings.forEach(({ how, end }, index) => {
    it(`exits 0 and takes its perch down on ${how}`, async () => {
      const id = `ender${index}`;
      const perchDir = path.join(home, 'zibery', id);
      const server = startServer(children, home, ['mcp', '--id', id]);
      server.child.stdin.write(`${JSON.stringify(INITIALIZE)}\n`);
      const response = JSON.parse(await server.nextLine('the initialize response'));
      assert.equal(response.id, 1, server.stderr);
      assert.equal(response.result.protocolVersion, '2025-06-18');
      assert.equal(response.result.serverInfo.name, 'zib');

      await waitFor(10000, () => isOnline(home, id), `${id} online`);
      assert.ok(fs.existsSync(path.join(perchDir, 'ready')));

      end(server.child);
      const exit = await within(10000, server.exited, `zib mcp ending on ${how}`);
      assert.deepEqual(exit, { code: 0, signal: null }, server.stderr);
      assert.equal(isOnline(home, id), false, `${id} is not online any more`);
      assert.equal(fs.existsSync(path.join(perchDir, 'ready')), false, 'ready marker removed');
      assert.ok(fs.existsSync(path.join(perchDir, 'info.json')), 'the record is kept');
      assert.equal(server.pending, '', 'every output line ended');
      assert.deepEqual(server.lines, [], 'nothing but the response on standard output');
    });
  });

  it('leaves a perch that another process holds up alone', async () => {
    const id = 'held';
    const perchDir = path.join(home, 'zibery', id);
    const holder = startServer(children, home, ['perch', id]);
    await waitFor(10000, () => isOnline(home, id), `${id} held by zib perch`);

    const server = startServer(children, home, ['mcp', '--id', id]);
    server.child.stdin.write(`${JSON.stringify(INITIALIZE)}\n`);
    const response = JSON.parse(await server.nextLine('the initialize response'));
    assert.equal(response.id, 1, server.stderr);
    server.child.stdin.end();
    const exit = await within(10000, server.exited, 'zib mcp ending');
    assert.deepEqual(exit, { code: 0, signal: null }, server.stderr);

    assert.equal(isOnline(home, id), true, 'the holder keeps its perch up');
    assert.ok(fs.existsSync(path.join(perchDir, 'ready')), 'ready marker kept');
    holder.child.kill('SIGTERM');
    await within(10000, holder.exited, 'zib perch ending');
  });

  // Started so that it cannot serve, it serves all the same: the client's
  // session begins, and every tool call says why (with no id, no perch
  // watches the test process that started it). An argument the server does
  // not take is what a client of its own adds (a strict mode's flag).
  const unusable = [
    { args: ['mcp'], env: {}, says: 'pass --id ID or set ZIB' },
    { args: ['mcp'], env: { ZIB: '' }, says: 'pass --id ID or set ZIB' },
    { args: ['mcp', '--id', ''], env: {}, says: 'pass --id ID or set ZIB' },
    { args: ['mcp', '--id', '../escape'], env: {}, says: 'not a usable perch id: ../escape' },
    {
      args: ['mcp', '--id', 'strict', '--strict'],
      env: {},
      says: "--strict): the server's entry may give mcp, --id ID and --state STATE",
    },
  ];
  for (const { args, env, says } of unusable) {
    it(`serves ${JSON.stringify(args)} with ${JSON.stringify(env)}, every tool call saying why`, async () => {
      const session = await connectServer(args, zibEnv(home, env));
      try {
        await expectServedWithWhy(session, says);
      } finally {
        await stopSession(session);
      }
      assert.equal(fs.existsSync(path.join(home, 'zibery', 'strict')), false, 'no perch came up');
    });
  }
});
