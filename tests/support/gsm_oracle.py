#!/usr/bin/python3
"""GSM 03.40 PDUs through python3-gammu, an independent codec: one JSON request per input line,
one JSON answer per output line. The requests come from the file named as the
argument, else from standard input.

  {"op": "decode", "pdu": HEX}  -> the PDU (with its service-centre field) as gammu reads it:
      {"type", "number", "text" (str; 8-bit data as hex), "coding", "class", "udh": {"type",
      "hex", "id8", "id16", "part", "all"}}, or {"error": TEXT}
  {"op": "encode", "layout": "Deliver"|"Submit", "number", "smsc", "coding":
      "Default_No_Compression"|"Unicode_No_Compression"|"8bit", "text" (str; 8-bit: hex),
      "class", "udh" (hex with its length octet, or "")} -> {"pdu": HEX} or {"error": TEXT}

Run by Debian's interpreter (/usr/bin/python3): the package is importable only there."""
import json
import sys

import gammu


def decode(req):
    sms = gammu.DecodePDU(bytes.fromhex(req["pdu"]), True)
    text = sms["Text"]
    if isinstance(text, bytes):
        text = text.hex().upper()
    udh = sms["UDH"]
    return {
        "type": sms["Type"],
        "number": sms["Number"],
        "text": text,
        "coding": sms["Coding"],
        "class": sms["Class"],
        "udh": {
            "type": udh["Type"],
            "hex": udh["Text"].hex().upper(),
            "id8": udh["ID8bit"],
            "id16": udh["ID16bit"],
            "part": udh["PartNumber"],
            "all": udh["AllParts"],
        },
    }


def encode(req):
    sms = gammu.EncodeSMS({"Entries": [{"ID": "Text", "Buffer": "x"}]})[0]
    sms["Type"] = req["layout"]
    sms["Number"] = req["number"]
    sms["SMSC"] = {"Location": 0, "Number": req.get("smsc", "")}
    sms["Coding"] = req["coding"]
    text = req["text"]
    sms["Text"] = bytes.fromhex(text) if req["coding"] == "8bit" else text
    sms["Class"] = req.get("class", -1)
    if req.get("udh"):
        sms["UDH"] = {"Type": "UserUDH", "Text": bytes.fromhex(req["udh"])}
    return {"pdu": gammu.EncodePDU(sms, req["layout"]).hex().upper()}


def main():
    requests = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    for line in requests:
        if not line.strip():
            continue
        req = json.loads(line)
        try:
            answer = decode(req) if req["op"] == "decode" else encode(req)
        except Exception as e:  # gammu's refusal is an answer too
            answer = {"error": str(e)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
