// Waiting calls of `zib mcp`: an inbox wait cancelled by the client loses
// no later message, and a subscription to zib://inbox reports new mail.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { ResourceUpdatedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
const {
  REQUEST_MS,
  call,
  callTool,
  within,
  withTwoSessions,
} = require('./support.cjs');

const INBOX_URI = 'zib://inbox';

describe('zib mcp waiting calls', { timeout: 90000 }, () => {
  let alpha;
  let beta;
  withTwoSessions((a, b) => {
    alpha = a;
    beta = b;
  });

  it('stops a cancelled inbox wait without taking later mail', async () => {
    const controller = new AbortController();
    const waiting = callTool(alpha, 'inbox', { wait_seconds: 60 }, { signal: controller.signal });
    const timer = setTimeout(() => controller.abort('the test is done waiting'), 300);
    try {
      await assert.rejects(within(10000, waiting, 'the cancelled inbox call'));
    } finally {
      clearTimeout(timer);
    }

    // The server goes on answering.
    assert.deepEqual(await within(10000, alpha.client.ping({ timeout: REQUEST_MS }), 'ping'), {});

    // A message arriving now is not taken by the cancelled wait: it is
    // still pending for the next inbox call.
    const sent = await call(beta, 'send', { to: 'alpha', text: 'after the cancel' });
    assert.equal(sent.status, 'sent');
    const received = await call(alpha, 'inbox', { wait_seconds: 10 });
    assert.deepEqual(
      received.messages.map(({ from, text }) => ({ from, text })),
      [{ from: 'beta', text: 'after the cancel' }],
    );
    // A response to the cancelled request would reach the client as one for
    // an unknown request.
    assert.deepEqual(alpha.errors.map(String), []);
  });

  it('serves quick calls and cancellations while 300 calls wait', async () => {
    const controllers = [];
    const waits = [];
    for (let i = 0; i < 300; ++i) {
      const controller = new AbortController();
      controllers.push(controller);
      waits.push(
        callTool(alpha, 'inbox', { wait_seconds: 600 }, { signal: controller.signal }).then(
          () => 'answered',
          () => 'cancelled',
        ),
      );
    }
    const me = await within(10000, call(alpha, 'whoami'), 'whoami beside 300 waits');
    assert.equal(me.zib_id, 'alpha');
    for (const controller of controllers) controller.abort('the test is done waiting');
    const ended = await within(10000, Promise.all(waits), 'the cancels');
    assert.deepEqual(new Set(ended), new Set(['cancelled']));
    // None of them takes what comes next.
    const sent = await call(beta, 'send', { to: 'alpha', text: 'after 300 cancels' });
    assert.equal(sent.status, 'sent');
    const received = await call(alpha, 'inbox', { wait_seconds: 10 });
    assert.deepEqual(received.messages.map(({ text }) => text), ['after 300 cancels']);
    assert.deepEqual(alpha.errors.map(String), []);
  });

  it('lists zib://inbox and reads it without taking the mail', async () => {
    const listed = await beta.client.listResources(undefined, { timeout: REQUEST_MS });
    assert.ok(
      listed.resources.some((resource) => resource.uri === INBOX_URI),
      JSON.stringify(listed.resources),
    );

    assert.equal((await call(alpha, 'send', { to: 'beta', text: 'read me twice' })).status, 'sent');
    // `sent`: beta's perch has it; it reaches the spool a moment later.
    const pending = await call(beta, 'inbox', { peek: true, wait_seconds: 10 });
    assert.deepEqual(pending.messages.map(({ text }) => text), ['read me twice']);
    for (let round = 0; round < 2; ++round) {
      const read = await beta.client.readResource({ uri: INBOX_URI }, { timeout: REQUEST_MS });
      assert.equal(read.contents.length, 1);
      assert.equal(read.contents[0].uri, INBOX_URI);
      assert.ok(read.contents[0].text.includes('read me twice'), read.contents[0].text);
      assert.doesNotThrow(() => JSON.parse(read.contents[0].text), 'the inbox resource is JSON');
    }
    const taken = await call(beta, 'inbox');
    assert.deepEqual(
      taken.messages.map(({ text }) => text),
      ['read me twice'],
    );
  });

  it('notifies a subscriber of zib://inbox about new mail', async () => {
    const updated = new Promise((resolve) => {
      beta.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => {
        if (notification.params.uri === INBOX_URI) resolve(notification);
      });
    });
    await beta.client.subscribeResource({ uri: INBOX_URI }, { timeout: REQUEST_MS });

    assert.equal((await call(alpha, 'send', { to: 'beta', text: 'news' })).status, 'sent');
    const notification = await within(10000, updated, 'notifications/resources/updated');
    assert.equal(notification.method, 'notifications/resources/updated');
    assert.deepEqual(notification.params, { uri: INBOX_URI });

    await beta.client.unsubscribeResource({ uri: INBOX_URI }, { timeout: REQUEST_MS });
    assert.deepEqual(
      (await call(beta, 'inbox')).messages.map(({ text }) => text),
      ['news'],
    );
  });
});
