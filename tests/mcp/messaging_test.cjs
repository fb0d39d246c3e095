// Two sessions on one home, each with its own `zib mcp`: messages from one
// perch to the other, the list of perches, and a ring answered by the peer.
'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const {
  REQUEST_MS,
  call,
  withTwoSessions,
} = require('./support.cjs');

describe('zib mcp between two sessions', { timeout: 90000 }, () => {
  let alpha;
  let beta;
  withTwoSessions((a, b) => {
    alpha = a;
    beta = b;
  });

  it('tells each session its own perch', async () => {
    assert.deepEqual(await call(alpha, 'whoami'), {
      zib_id: 'alpha',
      is_live: true,
      online: true,
      state: 'live',
    });
    assert.deepEqual(await call(beta, 'whoami'), {
      zib_id: 'beta',
      is_live: true,
      online: true,
      state: 'live',
    });
  });

  it('lists both perches online', async () => {
    for (const session of [alpha, beta]) {
      const listing = await call(session, 'list');
      const online = listing.online.map((perch) => perch.id).sort();
      assert.deepEqual(online, ['alpha', 'beta'], `as ${session.id} sees it`);
      for (const perch of listing.online) {
        assert.equal(perch.online, true);
        assert.equal(perch.is_live, true);
        assert.equal(perch.state, 'live');
        assert.equal(typeof perch.pending, 'number');
      }
      assert.deepEqual(listing.offline, []);
    }
  });

  it('delivers a sent message to the other session inbox, once', async () => {
    const sent = await call(alpha, 'send', { to: 'beta', text: 'hello beta' });
    assert.deepEqual(sent.target, 'beta');
    assert.equal(sent.status, 'sent');
    assert.match(sent.message, /^[0-9a-f]{32}$/);

    const peeked = await call(beta, 'inbox', { peek: true, wait_seconds: 10 });
    assert.equal(peeked.zib_id, 'beta');
    assert.deepEqual(
      peeked.messages.map(({ from, text }) => ({ from, text })),
      [{ from: 'alpha', text: 'hello beta' }],
    );

    const taken = await call(beta, 'inbox');
    assert.equal(taken.messages.length, 1);
    const [message] = taken.messages;
    assert.equal(message.from, 'alpha');
    assert.equal(message.text, 'hello beta');
    assert.equal(message.id, peeked.messages[0].id);
    assert.equal(message.message, sent.message, 'the id its sender was shown');
    assert.equal(message.reply_to, null);
    assert.ok(message.created_at, 'it tells when it was sent');

    assert.deepEqual((await call(beta, 'inbox')).messages, [], 'taken messages are gone');
    assert.deepEqual((await call(alpha, 'inbox')).messages, [], 'the sender got nothing');
  });

  // None of these is an error of the call: the status says what happened.
  const undelivered = [
    { args: { to: 'gamma', text: 'anyone?' }, status: 'no_perch' },
    { args: { to: 'beta', text: '' }, status: 'empty_message' },
  ];
  for (const { args, status } of undelivered) {
    it(`answers send ${JSON.stringify(args)} with status ${status}`, async () => {
      const sent = await call(alpha, 'send', args);
      assert.equal(sent.target, args.to);
      assert.equal(sent.status, status);
      assert.deepEqual((await call(beta, 'inbox')).messages, []);
    });
  }

  // `sent` means the peer's perch received the message; it reaches the
  // peer's spool a moment later, so each round waits for it with a peek.
  // Once the response to a taking inbox call is in, the messages it took are
  // no longer pending, for a peek and for zib://inbox alike.
  it(
    'shows none of the taken messages to a peek right after the inbox call',
    async () => {
      for (let round = 0; round < 10; ++round) {
        const text = `round ${round}`;
        assert.equal((await call(alpha, 'send', { to: 'beta', text })).status, 'sent');
        const pending = await call(beta, 'inbox', { peek: true, wait_seconds: 10 });
        assert.deepEqual(pending.messages.map((message) => message.text), [text]);
        const taken = await call(beta, 'inbox');
        assert.deepEqual(taken.messages.map((message) => message.text), [text]);
        assert.deepEqual((await call(beta, 'inbox', { peek: true })).messages, [], `round ${round}`);
        const read = await beta.client.readResource({ uri: 'zib://inbox' }, { timeout: REQUEST_MS });
        assert.ok(!read.contents[0].text.includes(text), `round ${round}: ${read.contents[0].text}`);
      }
    },
  );

  it('returns the peer reply to a ring', async () => {
    const ring = call(alpha, 'ring', { to: 'beta', text: 'are you done?', timeout_seconds: 30 }, {
      timeout: 40000,
    });
    // beta waits for the ring's message, then answers it by its id.
    const received = await call(beta, 'inbox', { wait_seconds: 20 });
    assert.deepEqual(
      received.messages.map(({ from, text }) => ({ from, text })),
      [{ from: 'alpha', text: 'are you done?' }],
    );
    const answer = await call(beta, 'reply', { message: received.messages[0].message, text: 'yes' });
    assert.equal(answer.status, 'sent');

    const rung = await ring;
    assert.equal(rung.target, 'beta');
    assert.equal(rung.status, 'sent_and_replied');
    assert.equal(rung.reply, 'yes');
    assert.equal(rung.message, received.messages[0].message);
  });
});
