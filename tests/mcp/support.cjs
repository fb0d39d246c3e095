// Helpers of the tests of `zib mcp`: a temporary home per test file, sessions
// started through the MCP client's stdio transport, bounded waits.
'use strict';

const assert = require('node:assert/strict');
const { before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

// The zib under test; ctest passes it in the environment.
function zibBin() {
  const bin = process.env.ZIB_BIN;
  assert.ok(bin, 'ZIB_BIN names the zib executable under test');
  return bin;
}

// A fresh QRV_HOME under the system's temporary folder. The tests never
// touch the real home: HOME points into the temporary one as well.
function makeHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'zib-mcp-'));
}

function removeHome(home) {
  if (home) fs.rmSync(home, { recursive: true, force: true });
}

// The environment of a zib started by a test: only what it needs.
function zibEnv(home, extra = {}) {
  return { PATH: process.env.PATH || '/usr/bin:/bin', HOME: home, QRV_HOME: home, ...extra };
}

// Rejects after `ms` unless `promise` settles first; every wait is bounded.
function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Per-request time-out of the client (the SDK's default is 60 s).
const REQUEST_MS = 20000;

// One session: `zib mcp --id ID` started by the client's stdio transport,
// initialized, its tools listed (the client validates structured results
// against the output schemas only once it has seen them). `protocolVersion`
// is the version the server agreed to; `stderr` collects the server's
// diagnostics for failure messages; `errors` the client's transport errors
// (a response to an unknown or cancelled request shows up there).
async function startSession(home, id) {
  return connectServer(['mcp', '--id', id], zibEnv(home), id);
}

// The same for `zib <args>` in the environment given (the transport adds
// the few variables it passes on), `id` naming it in messages.
async function connectServer(args, env, id = args.join(' ')) {
  const transport = new StdioClientTransport({
    command: zibBin(),
    args,
    env,
    stderr: 'pipe',
  });
  const session = { id, transport, protocolVersion: null, stderr: '', errors: [], tools: [] };
  transport.stderr.on('data', (chunk) => {
    session.stderr += chunk.toString();
  });
  // The client tells a transport the negotiated version when it can take it.
  transport.setProtocolVersion = (version) => {
    session.protocolVersion = version;
  };
  const client = new Client({ name: 'zib-mcp-tests', version: '1.0.0' }, { capabilities: {} });
  client.onerror = (error) => session.errors.push(error);
  session.client = client;
  await client.connect(transport, { timeout: REQUEST_MS });
  session.tools = (await client.listTools(undefined, { timeout: REQUEST_MS })).tools;
  return session;
}

// Ends the session: the transport closes the server's standard input, then
// signals it if it has not ended after a while.
// The server's diagnostics go to the test's standard error (ctest shows
// them for a failed test).
async function stopSession(session) {
  if (!session) return;
  const pid = session.transport.pid;
  await within(15000, session.client.close(), `closing ${session.id}`).catch(() => {
    if (pid) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
  if (session.stderr) process.stderr.write(`zib mcp --id ${session.id} said:\n${session.stderr}`);
}

// Calls a tool and returns the whole result. The client rejects a result
// whose structured content does not match the tool's output schema.
function callTool(session, name, args = {}, options = {}) {
  return session.client.callTool({ name, arguments: args }, undefined, {
    timeout: REQUEST_MS,
    ...options,
  });
}

// Calls a tool that must succeed and returns its structured content.
async function call(session, name, args = {}, options = {}) {
  const result = await callTool(session, name, args, options);
  assert.equal(result.isError, false, `${name} failed: ${JSON.stringify(result.content)}`);
  assert.ok(Array.isArray(result.content) && result.content.length > 0, `${name}: no content`);
  assert.equal(result.content[0].type, 'text');
  assert.equal(typeof result.content[0].text, 'string');
  assert.ok(result.structuredContent, `${name}: no structured content`);
  return result.structuredContent;
}

// A server that cannot serve its session: the tools are listed, and a
// tool call is an error whose text says why, with `says` in it; standard
// error says the same, once.
async function expectServedWithWhy(session, says) {
  assert.ok(session.tools.length > 0, 'the tools are listed');
  for (const tool of ['whoami', 'inbox']) {
    const result = await callTool(session, tool);
    assert.equal(result.isError, true, JSON.stringify(result));
    const text = result.content[0].text;
    assert.ok(text.startsWith('zib cannot serve this session: '), text);
    assert.ok(text.includes(says), `${says} in: ${text}`);
  }
  const said = session.stderr.split('\n').filter((line) => line !== '');
  assert.equal(said.length, 1, session.stderr);
  assert.ok(said[0].startsWith('zib mcp: ') && said[0].includes(says), session.stderr);
}

// Polls `check` until it returns true; bounded by `ms`.
async function waitFor(ms, check, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Registers hooks of the enclosing describe block that start two sessions,
// alpha and beta, in one temporary home before its tests (handed to `use`)
// and stop them and remove the home after.
function withTwoSessions(use) {
  let home;
  let sessions = [];
  before(async () => {
    home = makeHome();
    sessions = await Promise.all([startSession(home, 'alpha'), startSession(home, 'beta')]);
    use(...sessions);
  });
  after(async () => {
    await Promise.all(sessions.map(stopSession));
    removeHome(home);
  });
}

module.exports = {
  REQUEST_MS,
  call,
  callTool,
  connectServer,
  expectServedWithWhy,
  makeHome,
  removeHome,
  startSession,
  stopSession,
  waitFor,
  withTwoSessions,
  within,
  zibBin,
  zibEnv,
};
