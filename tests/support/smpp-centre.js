// A scripted SMPP message centre for the tests, built on the npm package `smpp` (pinned in
// smpp-oracle/package.json): listens on 127.0.0.1, port 0, prints "port <n>" and then one line per
// PDU it reads or writes:
//   rx <conn> <command> seq=<n> status=<n> [id=<message_id>] [key=value ...]
//   tx <conn> <command> seq=<n> status=<n> [id=<message_id>]
//   error <conn> <text>          a PDU the package could not decode
//   close <conn>
// Texts are printed as hexadecimal ("sm=" short_message or message_payload). Numbers are decimal.
//
// Steered by arguments of the form key=value:
//   delay=<ms>          submit_sm answers come that much later
//   bind_status=<n>     status of every bind response (0: accept)
//   bind_delay=<ms>     bind responses come that much later
//   status=<n>          status of submit_sm answers; status_first=<k> only the first k of them
//   ids=hex|dec         message ids: upper-case hexadecimal or decimal of a counter (dec)
//   id_base=<n>         the counter's first value (1)
//   receipts=1          a deliver_sm receipt DELIVRD after each answered submit_sm that asks
//                       for one (registered_delivery bit 0)
//   receipt_tlv=1       receipts carry receipted_message_id and message_state TLVs, and a wrong
//                       id in their text; receipt_tlv=2 the TLVs with the right id in the text
//   receipt_state=<n>   the message_state TLV's value (2)
//   receipts_always=1   a receipt after every answered submit_sm, whatever it asked for
//   receipt_word=<w>    the receipt's status word (DELIVRD)
//   hold_receipts=1     receipts are kept back until the command "receipts" (below)
//   receipts_at_unbind=1  the receipts kept back go out on a session when it unbinds, just
//                       ahead of the unbind_resp
//   enquire=<ms>        sends enquire_link at that period on every bound session
//   unbind_after=<n>    sends unbind once n submit_sm were answered on a session (first
//                       session only)
//   unbind_silent=1     unbind is never answered (the connection stays open)
//   port=<n>            listens on that port instead of one the system picks
//   close_after=<n>     closes a connection after reading n PDUs (first close_conns ones, 1)
//   close_counts=submit_sm  close_after counts only submit_sm PDUs: the close then always comes
//                       with that submission unanswered, whatever else the connection carried
//   badlen_after=<n>    after reading n PDUs writes a header with command_length 10 (once)
//   enquire_silent=1    enquire_link is never answered
//   nack_submit=<n>     submit_sm is answered with generic_nack of that status
//   stall=1             submit_sm answers are kept back (a centre that stopped answering) until
//                       the command "answer" (below)
//   stall_after=<n>     as stall=1 once n submit_sm were answered
//   fields=<a,b,...>    further fields printed on rx lines (data_coding, protocol_id ...)
//   raw=1               sm= and payload= are the bytes on the wire, user data header included
//                       (the package's text and header decoding of received PDUs is off)
//   decode=1            with raw=1: rx lines of submit_sm also carry text=, the message read by
//                       its data_coding as the protocol defines it (0 the GSM 03.38 default
//                       alphabet with its extension table, 1 IA5 that is 7-bit ASCII, 3 Latin-1,
//                       8 UCS-2), as UTF-8 in hexadecimal; a byte IA5 lacks reads as U+FFFD
// Standard input takes commands, one per line: "unbind" (every session), "pdu <command> <seq>"
// (that request with empty fields to every session), "receipts" (the receipts held back so far,
// spread over the bound sessions of that moment, which may be later ones than those the messages
// came on; printed "released <n>"), "answer" (the submit_sm answers kept back go out, and later
// ones are answered at once; printed "answered <n>"), "quit".
'use strict';

const path = require('path');
const readline = require('readline');
const smpp = require(path.join(__dirname, 'smpp-oracle', 'node_modules', 'smpp'));

const opt = {};
for (const arg of process.argv.slice(2)) {
  const at = arg.indexOf('=');
  if (at > 0) opt[arg.slice(0, at)] = arg.slice(at + 1);
}
const num = (key, def) => (opt[key] !== undefined ? Number(opt[key]) : def);

const delay = num('delay', 0);
let stalled = num('stall', 0) === 1;
let stallAfter = num('stall_after', Infinity);
const stalledAnswers = [];
const bindStatus = num('bind_status', 0);
const status = num('status', 0);
const statusFirst = num('status_first', Infinity);
const hexIds = opt.ids === 'hex';
let nextId = num('id_base', 1);
const receipts = num('receipts', 0) === 1;
const receiptTlv = num('receipt_tlv', 0);
const receiptState = num('receipt_state', 2);
const receiptsAlways = num('receipts_always', 0) === 1;
const receiptWord = opt.receipt_word || 'DELIVRD';
const holdReceipts = num('hold_receipts', 0) === 1;
const receiptsAtUnbind = num('receipts_at_unbind', 0) === 1;
const held = [];
const enquire = num('enquire', 0);
let unbindAfter = num('unbind_after', 0);
const unbindSilent = num('unbind_silent', 0) === 1;
const listenPort = num('port', 0);
const closeAfter = num('close_after', 0);
const closeCounts = opt.close_counts || '';
let closeConns = num('close_conns', 1);
let badlenAfter = num('badlen_after', 0);
const enquireSilent = num('enquire_silent', 0) === 1;
const nackSubmit = num('nack_submit', 0);
const moreFields = opt.fields ? opt.fields.split(',').filter((f) => f) : [];
const decodeText = num('decode', 0) === 1;
if (num('raw', 0) === 1) {
  const filter = smpp.PDU.prototype._filter;
  smpp.PDU.prototype._filter = function(func) {
    if (func !== 'decode') filter.call(this, func);
  };
}

let submitsAnswered = 0;
let connections = 0;
const sessions = new Set();

function hex(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (value && typeof value === 'object' && value.message !== undefined) return hex(value.message);
  if (typeof value === 'string') return Buffer.from(value, 'latin1').toString('hex');
  return '';
}

// The message of a raw PDU read by its data_coding; undefined for other codings. The package's own
// text layer reads IA5 as GSM, so it is not asked.
function textOf(pdu) {
  let raw = pdu.message_payload !== undefined ? pdu.message_payload : pdu.short_message;
  if (raw && !Buffer.isBuffer(raw) && raw.message !== undefined) raw = raw.message;
  if (!Buffer.isBuffer(raw)) return undefined;
  switch (pdu.data_coding) {
    case 0:
      return smpp.gsmCoder.decode(raw, 0);
    case 1:
      return Array.from(raw, (b) => (b < 0x80 ? String.fromCharCode(b) : '\ufffd')).join('');
    case 3:
      return raw.toString('latin1');
    case 8:
      return raw.length % 2 ? undefined : Buffer.from(raw).swap16().toString('utf16le');
    default:
      return undefined;
  }
}

function line(dir, conn, pdu) {
  const out = [dir, conn, pdu.command, 'seq=' + pdu.sequence_number,
               'status=' + pdu.command_status];
  if (pdu.message_id !== undefined) out.push('id=' + pdu.message_id);
  if (dir === 'rx') {
    for (const key of ['system_id', 'password', 'interface_version', 'esm_class',
                       'registered_delivery', 'source_addr', 'destination_addr',
                       'receipted_message_id', 'message_state', ...moreFields]) {
      if (pdu[key] !== undefined && pdu[key] !== '') out.push(key + '=' + pdu[key]);
    }
    if (pdu.short_message !== undefined) out.push('sm=' + hex(pdu.short_message));
    if (pdu.message_payload !== undefined) out.push('payload=' + hex(pdu.message_payload));
    if (decodeText && pdu.command === 'submit_sm') {
      const text = textOf(pdu);
      if (text !== undefined) out.push('text=' + Buffer.from(text, 'utf8').toString('hex'));
    }
  }
  process.stdout.write(out.join(' ') + '\n');
}

function stamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return p(d.getFullYear() % 100) + p(d.getMonth() + 1) + p(d.getDate()) + p(d.getHours()) +
         p(d.getMinutes());
}

function newId() {
  const n = nextId++;
  return hexIds ? n.toString(16).toUpperCase() : String(n);
}

function sendReceipt(session, conn, submit, id) {
  const textId = receiptTlv === 1 ? 'WRONG' + id : id;
  const text = 'id:' + textId + ' sub:001 dlvrd:001 submit date:' + stamp() + ' done date:' +
               stamp() + ' stat:' + receiptWord + ' err:000 text:receipt';
  const fields = {
    source_addr: submit.destination_addr,
    destination_addr: submit.source_addr,
    esm_class: 0x04,
    short_message: {message: Buffer.from(text, 'latin1')},
  };
  if (receiptTlv) {
    fields.receipted_message_id = id;
    fields.message_state = receiptState;
  }
  const pdu = new smpp.PDU('deliver_sm', fields);
  session.send(pdu);
  line('tx', conn, pdu);
}

const server = smpp.createServer((session) => {
  const conn = ++connections;
  session.conn = conn;
  let read = 0;
  let counted = 0;
  let timer = null;
  let unbindHere = unbindAfter > 0;
  unbindAfter = 0;
  const closeHere = closeAfter > 0 && closeConns > 0;
  if (closeHere) closeConns--;
  sessions.add(session);
  const send = (pdu) => {
    session.send(pdu);
    line('tx', conn, pdu);
  };
  session.on('pdu', (pdu) => {
    read++;
    line('rx', conn, pdu);
    if (!closeCounts || pdu.command === closeCounts) counted++;
    if (closeHere && counted >= closeAfter) {
      session.destroy();
      return;
    }
    if (badlenAfter > 0 && read >= badlenAfter) {
      badlenAfter = 0;
      const raw = Buffer.alloc(16);
      raw.writeUInt32BE(10, 0);
      raw.writeUInt32BE(0x15, 4);
      raw.writeUInt32BE(0, 8);
      raw.writeUInt32BE(77777, 12);
      session.socket.write(raw);
      process.stdout.write('tx ' + conn + ' badlen seq=77777 status=0\n');
      return;
    }
    if (pdu.isResponse()) return;
    switch (pdu.command) {
      case 'bind_transmitter':
      case 'bind_receiver':
      case 'bind_transceiver':
      {
        const answer = () => {
          send(pdu.response({command_status: bindStatus, system_id: 'centre'}));
          session.bound = bindStatus === 0;
          if (bindStatus === 0 && enquire > 0) {
            timer = setInterval(() => send(new smpp.PDU('enquire_link', {})), enquire);
          }
        };
        if (num('bind_delay', 0) > 0) {
          setTimeout(answer, num('bind_delay', 0));
        } else {
          answer();
        }
        break;
      }
      case 'submit_sm': {
        if (nackSubmit > 0) {
          send(new smpp.PDU('generic_nack',
                            {sequence_number: pdu.sequence_number, command_status: nackSubmit}));
          break;
        }
        const n = ++submitsAnswered;
        const st = n <= statusFirst ? status : 0;
        const id = newId();
        const answer = () => {
          if (!session.socket.writable) return;
          send(pdu.response(st === 0 ? {message_id: id} : {command_status: st}));
          if (st === 0 && receipts && (receiptsAlways || (pdu.registered_delivery & 1))) {
            if (holdReceipts) held.push({submit: pdu, id: id});
            else sendReceipt(session, conn, pdu, id);
          }
          if (unbindHere && n >= num('unbind_after', 0)) {
            unbindHere = false;
            send(new smpp.PDU('unbind', {}));
          }
        };
        if (n > stallAfter) stalled = true;
        if (stalled) stalledAnswers.push(answer);
        else if (delay > 0) setTimeout(answer, delay);
        else answer();
        break;
      }
      case 'unbind':
        if (receiptsAtUnbind) {
          for (const h of held.splice(0)) sendReceipt(session, conn, h.submit, h.id);
        }
        if (!unbindSilent) send(pdu.response());
        break;
      case 'enquire_link':
        if (!enquireSilent) send(pdu.response());
        break;
      default:
        send(pdu.response());
        break;
    }
  });
  session.on('error', (e) => process.stdout.write('error ' + conn + ' ' + e.message + '\n'));
  session.on('close', () => {
    if (timer) clearInterval(timer);
    sessions.delete(session);
    process.stdout.write('close ' + conn + '\n');
  });
});

server.listen(listenPort, '127.0.0.1', () => {
  process.stdout.write('port ' + server.address().port + '\n');
});

readline.createInterface({input: process.stdin}).on('line', (cmd) => {
  cmd = cmd.trim();
  if (cmd === 'unbind') {
    for (const s of sessions) s.send(new smpp.PDU('unbind', {}));
  } else if (cmd.startsWith('pdu ')) {
    const [, command, seq] = cmd.split(' ');
    for (const s of sessions) {
      const pdu = new smpp.PDU(command, {sequence_number: Number(seq)});
      s.send(pdu);
      process.stdout.write('tx 0 ' + command + ' seq=' + seq + ' status=0\n');
    }
  } else if (cmd === 'receipts') {
    const bound = [...sessions].filter((s) => s.bound);
    const n = bound.length ? held.length : 0;
    for (let i = 0; i < n; i++) {
      const s = bound[i % bound.length];
      sendReceipt(s, s.conn, held[i].submit, held[i].id);
    }
    held.splice(0, n);
    process.stdout.write('released ' + n + '\n');
  } else if (cmd === 'answer') {
    stalled = false;
    stallAfter = Infinity;
    const n = stalledAnswers.length;
    for (const answer of stalledAnswers.splice(0)) answer();
    process.stdout.write('answered ' + n + '\n');
  } else if (cmd === 'quit') {
    process.exit(0);
  }
});
