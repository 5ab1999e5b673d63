// An independent SMPP codec for the tests: the npm package `smpp`, pinned in package.json. One
// JSON request per line on standard input, one JSON answer per line on standard output:
//   {"decode": "<hex PDU>"}                 -> {"command", "command_id", "command_status",
//                                               "sequence_number", "fields": {...}}
//   {"encode": {"command", "options"}, "user": false}
//                                           -> {"hex": "<hex PDU>"}
//   {"addTLV": {"name", "id", "type"}}      -> {"ok": true}
// Buffers travel as {"hex": "..."} both ways. Unless "user" is true the package's text layer
// (character sets, user data headers, times) is switched off, so that the bytes on the wire are
// compared, not what the package makes of them. Errors answer {"error": "..."}.
'use strict';

const readline = require('readline');
const smpp = require('smpp');

const PDU = smpp.PDU;
const filter = PDU.prototype._filter;

function toJson(value) {
  if (Buffer.isBuffer(value)) return {hex: value.toString('hex')};
  if (Array.isArray(value)) return value.map(toJson);
  if (value && typeof value === 'object' && !(value instanceof Date)) {
    const out = {};
    for (const key of Object.keys(value)) out[key] = toJson(value[key]);
    return out;
  }
  return value;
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
  if (Array.isArray(value)) return value.map(fromJson);
  return value;
}

const header = ['command', 'command_length', 'command_id', 'command_status', 'sequence_number'];

function handle(request) {
  PDU.prototype._filter = request.user ? filter : function() {};
  if (request.addTLV) {
    const t = request.addTLV;
    smpp.addTLV(t.name, {id: t.id, type: smpp.types.tlv[t.type]});
    return {ok: true};
  }
  if (typeof request.decode === 'string') {
    const pdu = PDU.fromBuffer(Buffer.from(request.decode, 'hex'));
    if (!pdu) return {error: 'short buffer'};
    const fields = {};
    for (const key of Object.keys(pdu)) {
      if (!header.includes(key)) fields[key] = toJson(pdu[key]);
    }
    return {
      command: pdu.command,
      command_id: pdu.command_id,
      command_status: pdu.command_status,
      sequence_number: pdu.sequence_number,
      fields: fields,
    };
  }
  if (request.encode) {
    const pdu = new PDU(request.encode.command, fromJson(request.encode.options || {}));
    return {hex: pdu.toBuffer().toString('hex')};
  }
  return {error: 'unknown request'};
}

const rl = readline.createInterface({input: process.stdin, terminal: false});
rl.on('line', (line) => {
  if (!line.trim()) return;
  let answer;
  try {
    answer = handle(JSON.parse(line));
  } catch (e) {
    answer = {error: String(e && e.message || e)};
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
