#!/usr/bin/python3
"""GSM modems in PDU mode for tests: each on the master side of a pseudo-terminal (--ptys N) or
listening on 127.0.0.1, port 0 (--tcp N). A modem answers AT command lines ended by CR, lists its
stored messages (AT+CMGL), deletes them (AT+CMGD) and takes a PDU after the prompt of AT+CMGS up
to its Ctrl-Z, which python3-gammu decodes: an independent reader of what the driver sends.

Prints on standard output, one event a line ("m" the modem's number from 0):
  MODEM m PTY path | MODEM m PORT port    at start, then READY
  HEARD m command                          each command line
  SUBMIT m {json}                          each PDU after a prompt: pdu, sca (the service-centre
                                           field), cmgs (the announced length), and gammu's
                                           number, text (8-bit data as hex), coding, class, udh
                                           (hex), or error
  CMGD m index                             each deletion of a stored message
  STORED m first last                      after STORE or DELIVER
Reads commands on standard input, one a line:
  STORE m stat HEX            stores a PDU line (with its service-centre field) with that status
  DELIVER m count {json}      stores count copies of an SMS-DELIVER gammu makes of {number, text,
                              coding, class, udh, smsc}, status 0
  SET m key {json}            changes a behaviour (below)
  SAY m {json string}         sends the bytes unasked now
Behaviours: echo_first (the first ATE0 is echoed), cmgf ("OK" or "ERROR"), cms_error (a code:
every PDU is refused with "+CMS ERROR: code"), noise (lines sent before every answer), delay
(command prefix -> seconds before its answer: late answers), silent (command prefixes never
answered), prompt (the prompt's bytes), lf_only (listings end their lines with LF alone).

Run by Debian's interpreter (/usr/bin/python3): python3-gammu is importable only there."""
import argparse
import json
import os
import socket
import sys
import threading
import time
import tty

import gammu

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def make_deliver(spec):
    sms = gammu.EncodeSMS({"Entries": [{"ID": "Text", "Buffer": "x"}]})[0]
    sms["Type"] = "Deliver"
    sms["Number"] = spec.get("number", "+46701234567")
    sms["SMSC"] = {"Location": 0, "Number": spec.get("smsc", "+4179")}
    sms["Coding"] = spec.get("coding", "Default_No_Compression")
    text = spec.get("text", "")
    sms["Text"] = bytes.fromhex(text) if sms["Coding"] == "8bit" else text
    sms["Class"] = spec.get("class", -1)
    if spec.get("udh"):
        sms["UDH"] = {"Type": "UserUDH", "Text": bytes.fromhex(spec["udh"])}
    return gammu.EncodePDU(sms, "Deliver").hex().upper()


def read_submit(hexpdu, announced):
    result = {"pdu": hexpdu, "cmgs": announced}
    try:
        data = bytes.fromhex(hexpdu)
        sca = len(data) - announced
        if sca < 0:
            raise ValueError("AT+CMGS announced %d octets, %d came" % (announced, len(data)))
        result["sca"] = hexpdu[: 2 * sca]
        sms = gammu.DecodePDU(data[sca:], False) if sca == 0 else gammu.DecodePDU(data, True)
        if sca > 0 and data[0] + 1 != sca:
            raise ValueError("service-centre field of %d octets, %d announced" % (sca, data[0] + 1))
        text = sms["Text"]
        result.update(
            number=sms["Number"],
            text=text.hex().upper() if isinstance(text, bytes) else text,
            coding=sms["Coding"],
            type=sms["Type"],
            udh=sms["UDH"]["Text"].hex().upper(),
        )
        result["class"] = sms["Class"]
    except Exception as e:
        result["error"] = str(e)
    return result


class Modem:
    def __init__(self, no):
        self.no = no
        self.lock = threading.Lock()
        self.stored = {}  # index -> (stat, pdu)
        self.next_index = 1
        self.opts = {
            "echo_first": False,
            "cmgf": "OK",
            "cms_error": None,
            "noise": [],
            "delay": {},
            "silent": [],
            "prompt": "> ",
        }
        self.ate0_seen = False
        self.last = None  # the writer of the latest connection, for SAY
        self.reference = 0

    def store(self, stat, pdu, count=1):
        with self.lock:
            first = self.next_index
            for _ in range(count):
                self.stored[self.next_index] = (stat, pdu)
                self.next_index += 1
            return first, self.next_index - 1

    @staticmethod
    def send(w, data):
        if w:
            try:
                w(data if isinstance(data, bytes) else data.encode("latin-1"))
            except OSError:
                pass

    def answer(self, w, command, text):
        for prefix, secs in self.opts["delay"].items():
            if command.startswith(prefix):
                time.sleep(secs)
        for line in self.opts["noise"]:
            self.send(w, "\r\n%s\r\n" % line)
        self.send(w, text)

    def command(self, w, command):
        emit("HEARD %d %s" % (self.no, command))
        if any(command.startswith(p) for p in self.opts["silent"]):
            return None
        up = command.upper()
        if up == "ATE0":
            echo = self.opts["echo_first"] and not self.ate0_seen
            self.ate0_seen = True
            self.answer(w, command, ("ATE0\r" if echo else "") + "\r\nOK\r\n")
        elif up.startswith("AT+CMGF"):
            self.answer(w, command, "\r\n%s\r\n" % self.opts["cmgf"])
        elif up.startswith("AT+CPMS"):
            self.answer(w, command, "\r\n+CPMS: 0,100,0,100,0,100\r\n\r\nOK\r\n")
        elif up.startswith("AT+CMGL"):
            with self.lock:
                listing = sorted(self.stored.items())
            text = ""
            eol = "\n" if self.opts.get("lf_only") else "\r\n"
            for index, (stat, pdu) in listing:
                sca = int(pdu[:2], 16) + 1 if len(pdu) >= 2 else 0
                text += "%s+CMGL: %d,%d,,%d%s%s" % (eol, index, stat, len(pdu) // 2 - sca, eol, pdu)
            self.answer(w, command, text + eol + eol + "OK" + eol)
        elif up.startswith("AT+CMGD="):
            try:
                index = int(command[8:])
            except ValueError:
                self.answer(w, command, "\r\nERROR\r\n")
                return None
            with self.lock:
                self.stored.pop(index, None)
            emit("CMGD %d %d" % (self.no, index))
            self.answer(w, command, "\r\nOK\r\n")
        elif up.startswith("AT+CMGS="):
            try:
                announced = int(command[8:])
            except ValueError:
                self.answer(w, command, "\r\nERROR\r\n")
                return None
            self.send(w, self.opts["prompt"])
            return announced
        else:
            self.answer(w, command, "\r\nOK\r\n")
        return None

    def pdu(self, w, hexpdu, announced):
        result = read_submit(hexpdu, announced)
        emit("SUBMIT %d %s" % (self.no, json.dumps(result)))
        if "error" in result:
            self.answer(w, "PDU", "\r\n+CMS ERROR: 304\r\n")
        elif self.opts["cms_error"] is not None:
            self.answer(w, "PDU", "\r\n+CMS ERROR: %s\r\n" % self.opts["cms_error"])
        else:
            self.reference = (self.reference + 1) % 256
            self.answer(w, "PDU", "\r\n+CMGS: %d\r\n\r\nOK\r\n" % self.reference)

    def serve(self, read, write):
        """Serves one connection until read() gives no more bytes."""
        self.last = write
        pending = b""
        announced = None
        while True:
            try:
                data = read()
            except OSError:
                break
            if not data:
                break
            pending += data
            while True:
                if announced is not None:
                    end = pending.find(b"\x1a")
                    if end < 0:
                        break
                    body, pending = pending[:end], pending[end + 1 :]
                    self.pdu(write, body.decode("latin-1").strip(), announced)
                    announced = None
                    continue
                end = pending.find(b"\r")
                if end < 0:
                    break
                line, pending = pending[:end], pending[end + 1 :]
                line = line.decode("latin-1").strip("\n")
                if line:
                    announced = self.command(write, line)


def serve_pty(modem, master):
    modem.serve(lambda: os.read(master, 4096), lambda b: os.write(master, b))


def serve_connection(modem, conn):
    with conn:
        modem.serve(lambda: conn.recv(4096), conn.sendall)


def serve_tcp(modem, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(modem, conn), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ptys", type=int, default=0)
    parser.add_argument("--tcp", type=int, default=0)
    args = parser.parse_args()
    modems = []
    keep = []  # the slave sides stay open: the master reads no end when our side closes
    for _ in range(args.ptys):
        master, slave = os.openpty()
        tty.setraw(slave)
        keep.append(slave)
        m = Modem(len(modems))
        modems.append(m)
        emit("MODEM %d PTY %s" % (m.no, os.ttyname(slave)))
        threading.Thread(target=serve_pty, args=(m, master), daemon=True).start()
    for _ in range(args.tcp):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        m = Modem(len(modems))
        modems.append(m)
        emit("MODEM %d PORT %d" % (m.no, listener.getsockname()[1]))
        threading.Thread(target=serve_tcp, args=(m, listener), daemon=True).start()
    emit("READY")
    for line in sys.stdin:
        words = line.split(" ", 3)
        if not words or not words[0].strip():
            continue
        op = words[0].strip()
        try:
            m = modems[int(words[1])]
            if op == "STORE":
                first, last = m.store(int(words[2]), words[3].strip())
                emit("STORED %d %d %d" % (m.no, first, last))
            elif op == "DELIVER":
                pdu = make_deliver(json.loads(words[3]))
                first, last = m.store(0, pdu, int(words[2]))
                emit("STORED %d %d %d" % (m.no, first, last))
            elif op == "SET":
                m.opts[words[2]] = json.loads(words[3])
            elif op == "SAY":
                m.send(m.last, json.loads(line.split(" ", 2)[2]))
        except Exception as e:
            emit("FAILED %s: %s" % (line.strip(), e))


if __name__ == "__main__":
    main()
