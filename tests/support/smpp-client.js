// A scripted SMPP client for the tests, built on the npm package `smpp` (pinned in
// smpp-oracle/package.json). Reads steps, one JSON object per line on standard input, and runs
// them in order, each after the one before has finished:
//   {"conn": "a", "connect": <port>, "seq_base": <n>}   opens connection "a" to 127.0.0.1; its
//                                                       requests are numbered from n + 1 (0)
//   {"conn": "a", "close": true}                        ends connection "a"
//   {"conn": "a", "send": "<command>", "params": {...}, "wait": <ms>, "user": true}
//                                                       sends a PDU, waits for its response
//                                                       ("nowait": true: only sends it, and a
//                                                       response that comes is not printed)
//   {"conn": "a", "sleep": <ms>}                        waits
//   {"conn": "a", "expect": "<command>", "count": <n>, "wait": <ms>}
//                                                       waits until n requests of that command
//                                                       came from the server on "a" (counting
//                                                       from the start), at most "wait" ms
//   {"all": [<step>, ...]}                              runs the steps at the same time
//   {"conn": "a", "burst": <n>, "send": ..., "params": ...}
//                                                       sends n copies without waiting between
//                                                       them, then waits for all their answers;
//                                                       "{n}" in a text of "params" becomes the
//                                                       copy's number counted from "first" (0)
//   {"conn": "a", "close": true}                        ends connection "a" (no unbind)
//   {"conn": "a", "hold": true|false}                   from now on keeps the answers to the
//                                                       server's requests on "a" unsent; false
//                                                       sends those kept and answers again
// A step with "now": true runs at once, beside the step under way ("live" only).
// For each step it prints one line:
//   connected <conn>            | failed <conn> <text>
//   resp <conn> <command> seq=<n> status=<n> [id=<message_id>] [key=value ...]
//   noanswer <conn> <request>   (nothing came within "wait", default 2000 ms)
//   expected <conn> <command> count=<n>   (how many had come when an "expect" step ended)
// and whenever the server sends a request or the connection ends:
//   pdu <conn> <command> seq=<n> status=<n> [key=value ...]   (answered with status 0)
//   stray <conn> <command> seq=<n> status=<n> [id=...]        (a response to nothing pending)
//   close <conn>
// Texts are printed as hexadecimal, numbers in decimal. Buffers in "params" are {"hex": "..."}.
// Unless "user" is true the package's text layer is switched off, so that the bytes given are the
// bytes sent. After the last step it prints "done" and ends.
// With the argument "live" each step runs as soon as it is read (still one after the other) and
// prints "step <k>" when it has finished (k counts from 1); "done" follows the end of the input.
'use strict';

const path = require('path');
const readline = require('readline');
const smpp = require(path.join(__dirname, 'smpp-oracle', 'node_modules', 'smpp'));

const PDU = smpp.PDU;
const filter = PDU.prototype._filter;
const sessions = {};
const received = {};  // "<conn> <command>" -> requests the server sent
const waiting = [];   // expect steps not yet satisfied
const held = {};      // conn -> answers kept unsent while "hold" is on

function flat(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (typeof value === 'string') return Buffer.from(value, 'latin1').toString('hex');
  if (typeof value === 'number') return String(value);
  if (value && typeof value === 'object' && value.message !== undefined) return flat(value.message);
  return JSON.stringify(value).replace(/\s/g, '_');
}

function fromJson(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    if (typeof value.hex === 'string' && Object.keys(value).length === 1) {
      return Buffer.from(value.hex, 'hex');
    }
    const out = {};
    for (const key of Object.keys(value)) out[key] = fromJson(value[key]);
    return out;
  }
  return value;
}

const skip = new Set(['command', 'command_length', 'command_id', 'command_status',
  'sequence_number', 'message_id']);

function describe(kind, conn, pdu) {
  let line = `${kind} ${conn} ${pdu.command} seq=${pdu.sequence_number} status=${pdu.command_status}`;
  if (pdu.message_id !== undefined) line += ` id=${pdu.message_id}`;
  for (const key of Object.keys(pdu)) {
    if (skip.has(key) || pdu[key] === undefined) continue;
    line += ` ${key}=${flat(pdu[key])}`;
  }
  return line;
}

function print(line) {
  process.stdout.write(line + '\n');
}

function connect(conn, port, seqBase) {
  return new Promise((resolve) => {
    const session = smpp.connect({url: `smpp://127.0.0.1:${port}`, auto_enquire_link_period: 0});
    session.sequence = seqBase || 0;
    let settled = false;
    session.on('connect', () => {
      sessions[conn] = session;
      settled = true;
      print(`connected ${conn}`);
      resolve();
    });
    session.on('error', (e) => {
      if (!settled) {
        settled = true;
        print(`failed ${conn} ${String(e.message).replace(/\s/g, '_')}`);
        resolve();
      }
    });
    session.on('close', () => print(`close ${conn}`));
    session.on('pdu', (pdu) => {
      if (pdu.isResponse()) {
        // Emitted before the package matches it: an answer nobody waits for is printed.
        if (!session._callbacks[pdu.sequence_number]) print(describe('stray', conn, pdu));
        return;
      }
      print(describe('pdu', conn, pdu));
      const key = `${conn} ${pdu.command}`;
      received[key] = (received[key] || 0) + 1;
      for (const w of waiting.slice()) w();
      if (pdu.command !== 'unbind' && pdu.command !== 'alert_notification') {
        if (held[conn]) {
          held[conn].push(pdu.response());
        } else {
          session.send(pdu.response());
        }
      }
    });
  });
}

// The copy's number in place of "{n}" in every text of the parameters.
function numbered(value, n) {
  if (typeof value === 'string') return value.split('{n}').join(String(n));
  if (Array.isArray(value)) return value.map((v) => numbered(v, n));
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[key] = numbered(value[key], n);
    return out;
  }
  return value;
}

function send(step) {
  return new Promise((resolve) => {
    const session = sessions[step.conn];
    if (!session) {
      print(`noanswer ${step.conn} ${step.send}`);
      resolve();
      return;
    }
    PDU.prototype._filter = step.user ? filter : function() {};
    const pdu = new PDU(step.send, fromJson(step.params || {}));
    if (step.nowait) {
      session.send(pdu, () => {});
      PDU.prototype._filter = filter;
      resolve();
      return;
    }
    let timer = null;
    session.send(pdu, (resp) => {
      if (timer) clearTimeout(timer);
      print(describe('resp', step.conn, resp));
      resolve();
    });
    PDU.prototype._filter = filter;
    timer = setTimeout(() => {
      print(`noanswer ${step.conn} ${step.send}`);
      resolve();
    }, step.wait || 2000);
  });
}

function expect(step) {
  return new Promise((resolve) => {
    const key = `${step.conn} ${step.expect}`;
    const count = step.count || 1;
    let timer = null;
    const check = () => {
      if ((received[key] || 0) < count) return;
      finish();
    };
    const finish = () => {
      clearTimeout(timer);
      const at = waiting.indexOf(check);
      if (at >= 0) waiting.splice(at, 1);
      print(`expected ${step.conn} ${step.expect} count=${received[key] || 0}`);
      resolve();
    };
    timer = setTimeout(finish, step.wait || 2000);
    waiting.push(check);
    check();
  });
}

function one(step) {
  if (step.expect) return expect(step);
  if (step.all) return Promise.all(step.all.map(one));
  if (step.connect) return connect(step.conn, step.connect, step.seq_base);
  if (step.close) {
    const session = sessions[step.conn];
    delete sessions[step.conn];
    if (session) session.destroy();
    return Promise.resolve();
  }
  if (step.burst) {
    const copies = [];
    const first = step.first || 0;
    for (let i = 0; i < step.burst; i++) {
      copies.push(send(Object.assign({}, step, {params: numbered(step.params || {}, first + i)})));
    }
    return Promise.all(copies);
  }
  if (step.close) {
    if (sessions[step.conn]) sessions[step.conn].destroy();
    delete sessions[step.conn];
    return Promise.resolve();
  }
  if (step.hold !== undefined) {
    const kept = held[step.conn] || [];
    delete held[step.conn];
    if (step.hold) {
      held[step.conn] = kept;
    } else if (sessions[step.conn]) {
      for (const answer of kept) sessions[step.conn].send(answer);
    }
    return Promise.resolve();
  }
  if (step.send) return send(step);
  if (step.sleep) return new Promise((r) => setTimeout(r, step.sleep));
  return Promise.resolve();
}

async function run(steps) {
  for (const step of steps) await one(step);
  finish();
}

function finish() {
  print('done');
  for (const s of Object.values(sessions)) s.destroy();
  process.exit(0);
}

const steps = [];
if (process.argv.includes('live')) {
  let chain = Promise.resolve();
  let k = 0;
  readline.createInterface({input: process.stdin}).on('line', (line) => {
    if (!line.trim()) return;
    const step = JSON.parse(line);
    const n = ++k;
    if (step.now) {
      one(step).then(() => print(`step ${n}`));
      return;
    }
    chain = chain.then(() => one(step)).then(() => print(`step ${n}`));
  }).on('close', () => chain.then(finish));
} else {
  readline.createInterface({input: process.stdin}).on('line', (line) => {
    if (line.trim()) steps.push(JSON.parse(line));
  }).on('close', () => run(steps));
}
