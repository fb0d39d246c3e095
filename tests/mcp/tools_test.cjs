// `zib mcp` as the MCP client sees it: the handshake, the tools, their
// schemas (compiled by the JSON Schema validator the client itself uses) and
// results that match them, arguments outside the schemas refused.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
// Both come with the client (npm puts them at the top of its node_modules).
const Ajv = require('ajv');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');
const { ErrorCode, McpError } = require('@modelcontextprotocol/sdk/types.js');
const { call, callTool, makeHome, removeHome, startSession, stopSession } = require('./support.cjs');

// The tools of tools/list as the committed snapshot of the public surface
// has them (tests/surface/tools.json, written from the code by
// `ZIB_UPDATE_SURFACE=1 ctest --preset release -R Surface`).
const SNAPSHOT_TOOLS = require('../surface/tools.json');

// A strict validator: unknown keywords, formats or malformed schemas throw
// when compiled instead of being ignored.
function compileSchema(schema) {
  const options = { strict: true, allowUnionTypes: true, allErrors: true };
  const draft2020 =
    typeof schema.$schema === 'string' && schema.$schema.includes('2020-12');
  const ajv = draft2020 ? new Ajv2020(options) : new Ajv(options);
  addFormats(ajv);
  assert.ok(ajv.validateSchema(schema), ajv.errorsText(ajv.errors));
  return ajv.compile(schema);
}

describe('zib mcp tools', { timeout: 60000 }, () => {
  let home;
  let alpha;
  const tools = new Map();

  before(async () => {
    home = makeHome();
    alpha = await startSession(home, 'alpha');
    for (const tool of alpha.tools) tools.set(tool.name, tool);
  });

  after(async () => {
    await stopSession(alpha);
    removeHome(home);
  });

  it('agrees on the newest protocol version it knows and names itself', () => {
    // The newest revision the client offers that has a handshake.
    assert.equal(alpha.protocolVersion, '2025-11-25');
    const info = alpha.client.getServerVersion();
    assert.equal(info.name, 'zib');
    assert.equal(typeof info.version, 'string');
    assert.ok(info.version.length > 0);
    assert.deepEqual(alpha.client.getServerCapabilities(), {
      tools: { listChanged: false },
      resources: { subscribe: true, listChanged: false },
    });
    const instructions = alpha.client.getInstructions();
    assert.equal(typeof instructions, 'string');
    assert.ok(instructions.length > 0);
  });

  it('lists exactly the tools of the snapshot, with their schemas', () => {
    assert.deepEqual(
      alpha.tools.map((tool) => tool.name),
      SNAPSHOT_TOOLS.map((tool) => tool.name),
    );
    for (const tool of alpha.tools) {
      assert.equal(typeof tool.title, 'string', tool.name);
      assert.ok(tool.description.length > 0, tool.name);
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
      assert.ok(tool.outputSchema, `${tool.name} has an output schema`);
      assert.equal(tool.outputSchema.type, 'object', tool.name);
      const snapshot = SNAPSHOT_TOOLS.find((t) => t.name === tool.name);
      assert.deepEqual(tool.inputSchema, snapshot.inputSchema, tool.name);
      assert.deepEqual(tool.outputSchema, snapshot.outputSchema, tool.name);
    }
  });

  it('gives input and output schemas that compile as JSON Schema', () => {
    for (const tool of alpha.tools) {
      for (const which of ['inputSchema', 'outputSchema']) {
        assert.doesNotThrow(() => compileSchema(tool[which]), `${tool.name} ${which}`);
      }
    }
  });

  // The client checks each structured result against the tool's output
  // schema inside callTool and rejects on a mismatch; the strict validator
  // checks once more.
  const realCalls = [
    { name: 'whoami', args: {}, expect: { zib_id: 'alpha', is_live: true } },
    { name: 'list', args: {} },
    { name: 'list', args: { online_only: true, include_psyches: true } },
    { name: 'inbox', args: { peek: true } },
    { name: 'inbox', args: { wait_seconds: 0 }, expect: { zib_id: 'alpha', messages: [] } },
    { name: 'send', args: { to: 'nobody', text: 'hello' }, expect: { target: 'nobody', status: 'no_perch' } },
    { name: 'send', args: { to: 'alpha', text: '' }, expect: { target: 'alpha', status: 'empty_message' } },
    {
      name: 'ring',
      args: { to: 'nobody', text: 'there?', timeout_seconds: 5 },
      expect: { target: 'nobody', status: 'no_perch', reply: null },
    },
  ];
  for (const { name, args, expect } of realCalls) {
    it(`returns a ${name} result of its output schema for ${JSON.stringify(args)}`, async () => {
      const structured = await call(alpha, name, args);
      const validate = compileSchema(tools.get(name).outputSchema);
      assert.ok(validate(structured), JSON.stringify(validate.errors));
      for (const [key, value] of Object.entries(expect || {})) {
        assert.deepEqual(structured[key], value, `${name}.${key}`);
      }
    });
  }

  // Each of these breaks the tool's input schema; the server refuses it,
  // and the schema it published refuses it too.
  const invalidCalls = [
    { name: 'send', args: { to: 5, text: 'x' } },
    { name: 'send', args: { to: 'beta' } },
    { name: 'send', args: { to: 'beta', text: 'x', cc: 'gamma' } },
    { name: 'inbox', args: { wait_seconds: 601 } },
    { name: 'inbox', args: { wait_seconds: -1 } },
    { name: 'inbox', args: { peek: 'yes' } },
    { name: 'list', args: { online_only: 1 } },
    { name: 'ring', args: { to: 'beta', text: 'x', timeout_seconds: 0 } },
    { name: 'whoami', args: { verbose: true } },
  ];
  for (const { name, args } of invalidCalls) {
    it(`refuses ${name} ${JSON.stringify(args)} as the tool's error`, async () => {
      const validate = compileSchema(tools.get(name).inputSchema);
      assert.equal(validate(args), false, 'the published input schema refuses it as well');
      // From 2025-11-25 on, arguments a known tool refuses are its error,
      // for the model to see and mend.
      const result = await callTool(alpha, name, args);
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(result.content[0].text, /invalid arguments/);
    });
  }

  it('refuses an unknown tool as invalid params', async () => {
    await assert.rejects(callTool(alpha, 'nosuch', {}), (error) => {
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, ErrorCode.InvalidParams);
      return true;
    });
  });
});
