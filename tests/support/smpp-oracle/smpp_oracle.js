// An independent SMPP codec for the tests: the npm package `smpp`, pinned in package.json. One
// JSON request per line on standard input, one answer line on standard output:
//   {"decode": "<hex PDU>"}               -> "command=submit_sm command_status=0
//                                             sequence_number=7 service_type=... ..."
//   {"encode": {"command", "options"}, "user": false}
//                                         -> "hex=<hex PDU>"
//   {"addTLV": {"name", "id", "type"}}    -> "ok"
// In answers numbers are decimal and texts and buffers hexadecimal (a repeated TLV: its values
// joined by ","); in requests a buffer is {"hex": "..."}. Unless "user" is true the package's text
// layer (character sets, user data headers, times) is switched off, so that the bytes on the wire
// are compared, not what the package makes of them. Errors answer "error=<text>".
'use strict';

const readline = require('readline');
const smpp = require('smpp');

const PDU = smpp.PDU;
const filter = PDU.prototype._filter;

function flat(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex');
  if (typeof value === 'string') return Buffer.from(value, 'latin1').toString('hex');
  if (Array.isArray(value)) return value.map(flat).join(',');
  if (typeof value === 'number') return String(value);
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
  if (Array.isArray(value)) return value.map(fromJson);
  return value;
}

const header = ['command', 'command_length', 'command_id', 'command_status', 'sequence_number'];

function handle(request) {
  PDU.prototype._filter = request.user ? filter : function() {};
  if (request.addTLV) {
    const t = request.addTLV;
    smpp.addTLV(t.name, {id: t.id, type: smpp.types.tlv[t.type]});
    return 'ok';
  }
  if (typeof request.decode === 'string') {
    const pdu = PDU.fromBuffer(Buffer.from(request.decode, 'hex'));
    if (!pdu) return 'error=short buffer';
    const out = ['command=' + pdu.command, 'command_status=' + pdu.command_status,
                 'sequence_number=' + pdu.sequence_number];
    for (const key of Object.keys(pdu)) {
      if (!header.includes(key)) out.push(key + '=' + flat(pdu[key]));
    }
    return out.join(' ');
  }
  if (request.encode) {
    const pdu = new PDU(request.encode.command, fromJson(request.encode.options || {}));
    return 'hex=' + pdu.toBuffer().toString('hex');
  }
  return 'error=unknown request';
}

const rl = readline.createInterface({input: process.stdin, terminal: false});
rl.on('line', (line) => {
  if (!line.trim()) return;
  let answer;
  try {
    answer = handle(JSON.parse(line));
  } catch (e) {
    answer = 'error=' + String(e && e.message || e).replace(/\s/g, '_');
  }
  process.stdout.write(answer + '\n');
});
