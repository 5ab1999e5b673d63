#!/usr/bin/python3
"""An independent peer of the cluster credit link, for the tests: reads the frames a node sent
(as nngcat --msgpack captured them) and writes the frames a peer would send, from the published
frame layout alone (struct and the cryptography package; nothing of the code under test).

  quorix_frames.py decode CAPTURE --peer-priv PEM --node-pub PEM --peer-url U --node-url U
                   --peer-key HEX
      prints one line of facts per frame, and node_key=HEX once the node's key offer was read.
  quorix_frames.py build CASE --peer-priv PEM --node-pub PEM --peer-url U --node-url U
                   --peer-key HEX [--node-key HEX] [--other-priv PEM] --out FILE
      writes the frame of CASE (see CASES).

Frames: an op byte, then fields of a 4-byte number, a 4-byte length and the data, little-endian.
"""
import argparse
import hashlib
import hmac
import os
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, padding as sympad, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ME, PEER, RSA_KEY, NO_RSA_KEY, AES_KEY, NEW_KEY, SENDER_DIGEST, RECIPIENT_DIGEST, IV, ENC, \
    EMPTY, CREDIT, SIGNATURE, MAC = range(14)
USER = b"alice/charge_balance"
PROBE = b"probe/charge_balance"


def field(num, data=b""):
    return struct.pack("<II", num, len(data)) + data


def fields(data):
    """(number, data) pairs; stops at a field that does not fit."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        num, length = struct.unpack_from("<II", data, pos)
        if pos + 8 + length > len(data):
            break
        out.append((num, data[pos + 8:pos + 8 + length]))
        pos += 8 + length
    return out


def mac_key(aes_key):
    return hashlib.sha256(aes_key + b"mac").digest()


def mac(aes_key, data):
    return hmac.new(mac_key(aes_key), data, hashlib.sha256).digest()


def oaep():
    return padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def pss():
    return padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)


def signed_text(from_url, to_url, t, aes_key_data):
    return from_url + b"\0" + to_url + b"\0" + struct.pack("<q", t) + aes_key_data


def aes(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    if encrypt:
        p = sympad.PKCS7(128).padder()
        e = c.encryptor()
        return e.update(p.update(data) + p.finalize()) + e.finalize()
    d = c.decryptor()
    u = sympad.PKCS7(128).unpadder()
    return u.update(d.update(data) + d.finalize()) + u.finalize()


def info(url, nodeid, nested=b""):
    return url + b"\0" + struct.pack("<I", nodeid) + nested


def credit(name, records):
    return field(CREDIT, name + b"\0" + b"".join(struct.pack("<IIdd", *r) for r in records))


def plain_block(msg, stated=None):
    p = len(msg)
    block = bytearray((p + 20) // 16 * 16)
    struct.pack_into("<I", block, 0, p if stated is None else stated)
    block[4:4 + p] = msg
    return bytes(block)


class Ctx:
    def __init__(self, a):
        self.a = a
        with open(a.peer_priv, "rb") as f:
            self.peer_priv = serialization.load_pem_private_key(f.read(), None)
        with open(a.node_pub, "rb") as f:
            self.node_pub_pem = f.read()
            self.node_pub = serialization.load_pem_public_key(self.node_pub_pem)
        self.peer_url = a.peer_url.encode()
        self.node_url = a.node_url.encode()
        self.peer_key = bytes.fromhex(a.peer_key)
        self.node_key = bytes.fromhex(a.node_key) if a.node_key else None

    def peer_pub_pem(self):
        return self.peer_priv.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def decode_info(data):
    zero = data.find(b"\0")
    url = data[:zero].decode(errors="replace")
    nodeid = struct.unpack_from("<I", data, zero + 1)[0] if len(data) >= zero + 5 else None
    nested = dict(fields(data[zero + 5:]))
    return url, nodeid, nested


def describe_fields(ctx, fl, out):
    for num, data in fl:
        if num in (ME, PEER):
            url, nodeid, nested = decode_info(data)
            key = "none"
            if RSA_KEY in nested:
                key = "node" if nested[RSA_KEY] == ctx.node_pub_pem else "other"
            elif NO_RSA_KEY in nested:
                key = "no_rsa_key"
            out.append("%s url=%s nodeid=%s rsa_key=%s" % ("me" if num == ME else "peer", url,
                                                         nodeid, key))
        elif num == CREDIT:
            zero = data.find(b"\0")
            name, rest = data[:zero].decode(), data[zero + 1:]
            for off in range(0, len(rest) - len(rest) % 24, 24):
                node, flags, p, n = struct.unpack_from("<IIdd", rest, off)
                out.append("credit %s %d %d %.4f %.4f" % (name, node, flags, p, n))
        elif num == EMPTY:
            out.append("empty")


def decode(ctx, capture):
    with open(capture, "rb") as f:
        raw = f.read()
    frames, pos = [], 0
    while pos < len(raw):
        tag = raw[pos]
        size = {0xc4: 1, 0xc5: 2, 0xc6: 4}.get(tag)
        if size is None or pos + 1 + size > len(raw):
            break
        length = int.from_bytes(raw[pos + 1:pos + 1 + size], "big")
        if pos + 1 + size + length > len(raw):
            break
        frames.append(raw[pos + 1 + size:pos + 1 + size + length])
        pos += 1 + size + length
    node_key = ctx.node_key
    for frame in frames:
        op, fl = frame[0], fields(frame[1:])
        d = dict(fl)
        out = []
        if AES_KEY in d:
            key = ctx.peer_priv.decrypt(d[AES_KEY], oaep())
            node_key = key
            sig = "missing"
            if SIGNATURE in d:
                t = struct.unpack_from("<q", d[SIGNATURE])[0]
                try:
                    ctx.node_pub.verify(d[SIGNATURE][8:],
                                        signed_text(ctx.node_url, ctx.peer_url, t, d[AES_KEY]),
                                        pss(), hashes.SHA256())
                    sig = "valid"
                except Exception:
                    sig = "invalid"
            out.append("offer key_len=%d signature=%s" % (len(key), sig))
            print("node_key=" + key.hex())
        if SENDER_DIGEST in d:
            good = node_key is not None and d[SENDER_DIGEST] == hashlib.sha256(node_key).digest()
            out.append("sender_digest=%s" % ("node_key" if good else "other"))
        if RECIPIENT_DIGEST in d:
            good = d[RECIPIENT_DIGEST] == hashlib.sha256(ctx.peer_key).digest()
            out.append("recipient_digest=%s" % ("peer_key" if good else "other"))
        if MAC in d:
            key = ctx.peer_key if op == 2 else node_key
            body = frame[:len(frame) - 8 - len(d[MAC])]
            ok = key is not None and fl[-1][0] == MAC and hmac.compare_digest(mac(key, body), d[MAC])
            out.append("mac=%s" % ("valid" if ok else "invalid"))
        describe_fields(ctx, fl, out)
        if op == 3 and ENC in d and IV in d and node_key is not None:
            block = aes(node_key, d[IV], d[ENC], False)
            p = struct.unpack_from("<I", block)[0]
            sizes = "ok" if len(block) == (p + 20) // 16 * 16 and len(d[ENC]) == len(block) + 16 \
                else "bad"
            zeros = "zero" if not any(block[4 + p:]) else "nonzero"
            out.append("block P=%d size=%s padding=%s" % (p, sizes, zeros))
            describe_fields(ctx, fields(block[4:4 + p]), out)
        print("frame op=%d %s" % (op, " | ".join(out)))


def offer(ctx, key, signer, t=None):
    enc = ctx.node_pub.encrypt(key, oaep())
    t = int(time.time() * 1e6) if t is None else t
    sig = signer.sign(signed_text(ctx.peer_url, ctx.node_url, t, enc), pss(), hashes.SHA256())
    return field(AES_KEY, enc) + field(SIGNATURE, struct.pack("<q", t) + sig)


def me(ctx, nodeid=2, nested=b""):
    return field(ME, info(ctx.peer_url, nodeid, nested))


def traffic(ctx, inner, key=None, stated=None, spoil_mac=False):
    key = key or ctx.peer_key
    iv = os.urandom(16)
    outer = b"\3" + me(ctx) + field(SENDER_DIGEST, hashlib.sha256(key).digest()) + \
        field(IV, iv) + field(ENC, aes(key, iv, plain_block(inner, stated), True))
    m = mac(key, outer)
    if spoil_mac:
        m = m[:-1] + bytes([m[-1] ^ 1])
    return outer + field(MAC, m)


def build(ctx, case):
    a = ctx.a
    probe = credit(PROBE, [(2, 0, 1.0, 0.0)])
    if case == "offer":
        return b"\1" + me(ctx, 2, field(RSA_KEY, ctx.peer_pub_pem())) + \
            offer(ctx, ctx.peer_key, ctx.peer_priv)
    if case == "confirm":
        body = b"\2" + me(ctx) + field(SENDER_DIGEST, hashlib.sha256(ctx.peer_key).digest()) + \
            field(RECIPIENT_DIGEST, hashlib.sha256(ctx.node_key).digest())
        return body + field(MAC, mac(ctx.node_key, body))
    if case == "credit":
        return traffic(ctx, me(ctx) + credit(USER, [(2, 0, 5.0, 1.0)]))
    if case == "unknown_field":
        return traffic(ctx, field(99, b"xyz") + probe)
    # Frames that must change nothing.
    if case == "one_byte":
        return b"\0"
    if case == "op4_without_me":
        return b"\4"
    if case == "p_beyond_data":
        inner = probe
        return traffic(ctx, inner, stated=(len(inner) + 20) // 16 * 16 - 3)
    if case == "p_ffffffff":
        return traffic(ctx, probe, stated=0xFFFFFFFF)
    if case == "digest_matches_nothing":
        return traffic(ctx, probe, key=os.urandom(16))
    if case == "url_without_zero":
        return traffic(ctx, field(PEER, b"tcp://127.0.0.1:9" + struct.pack("<I", 7)))
    if case == "field_past_data":
        return b"\0" + me(ctx) + struct.pack("<II", CREDIT, 1000) + PROBE
    if case == "op5":
        return b"\5" + me(ctx) + probe
    if case == "unknown_url_greeting":
        return b"\0" + field(ME, info(b"tcp://127.0.0.1:9", 7, field(RSA_KEY, ctx.peer_pub_pem())))
    if case == "spoofed_greeting":
        return b"\0" + me(ctx, 77, field(NO_RSA_KEY, b"\0")) + probe + \
            field(PEER, info(b"tcp://127.0.0.1:9", 7))
    if case == "unsigned_offer":
        return b"\1" + me(ctx) + field(AES_KEY, ctx.node_pub.encrypt(os.urandom(16), oaep()))
    if case == "forged_signature":
        with open(a.other_priv, "rb") as f:
            other = serialization.load_pem_private_key(f.read(), None)
        return b"\1" + me(ctx) + offer(ctx, os.urandom(16), other)
    if case == "stale_offer":
        return b"\1" + me(ctx) + offer(ctx, os.urandom(16), ctx.peer_priv,
                                       t=int((time.time() - 3600) * 1e6))
    if case == "bad_mac":
        return traffic(ctx, probe, spoil_mac=True)
    if case == "clear_credit":
        return b"\0" + me(ctx) + probe
    if case == "mac_then_more":
        t = traffic(ctx, me(ctx))
        return t + probe
    raise SystemExit("unknown case " + case)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["decode", "build"])
    ap.add_argument("arg")
    for opt in ("--peer-priv", "--node-pub", "--peer-url", "--node-url", "--peer-key"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--node-key")
    ap.add_argument("--other-priv")
    ap.add_argument("--out")
    a = ap.parse_args()
    ctx = Ctx(a)
    if a.what == "decode":
        decode(ctx, a.arg)
    else:
        with open(a.out, "wb") as f:
            f.write(build(ctx, a.arg))


if __name__ == "__main__":
    sys.exit(main())
