// The viewer's side of a terminal's encrypted channel, written with
// WebCrypto alone: a P-256 key pair per session, the two keys agreed with the
// machine's published key, and one AES-256-GCM record per WebSocket message in
// each direction. A record's plaintext is a kind byte (0: terminal bytes,
// 1: a control message as JSON) and its payload; its 12-byte nonce is 4 zero
// bytes and the direction's record counter as 64 bits big-endian, which both
// sides count and neither sends. The relay in between sees sealed records only.
//
//   const viewer = await viewerKeys();                 // viewer.text goes to the service
//   const ch = await Channel.open(url, viewer, machineKey, { onRecord, onClose });
//   ch.control({ type: 'hello', cols: 80, rows: 24 });
//   ch.bytes(new TextEncoder().encode('ls\n'));

export const BYTES = 0;
export const CONTROL = 1;
// The most payload bytes in one record.
const MAX_RECORD = 262144;

const encoder = new TextEncoder();

export function b64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Strict: URL-safe letters only, no padding.
export function unb64url(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) throw new Error('The machine\'s key is not URL-safe base64.');
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function nonce(n) {
  const b = new Uint8Array(12);
  new DataView(b.buffer).setBigUint64(4, BigInt(n), false);
  return b;
}

// This session's key pair; `text` is the public key to hand the service.
export async function viewerKeys() {
  const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const pub = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  return { pair, pub, text: b64url(pub) };
}

// The shared secret, the salt (SHA-256 of "ovrin-terminal-1", the viewer's and
// the machine's public keys) and HKDF-SHA-256 with the infos "viewer" (records
// to the machine) and "machine" (records from it).
async function agree(viewer, machinePub) {
  if (machinePub.length !== 65 || machinePub[0] !== 4) throw new Error('The machine\'s key is not a P-256 point.');
  const machine = await crypto.subtle.importKey('raw', machinePub, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const secret = await crypto.subtle.deriveBits({ name: 'ECDH', public: machine }, viewer.pair.privateKey, 256);
  const salt = await crypto.subtle.digest('SHA-256', concat(encoder.encode('ovrin-terminal-1'), viewer.pub, machinePub));
  const ikm = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  const key = (info, use) => crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode(info) },
    ikm, { name: 'AES-GCM', length: 256 }, false, [use]);
  return { up: await key('viewer', 'encrypt'), down: await key('machine', 'decrypt') };
}

export class Channel {
  // Agrees the keys and connects. handlers.onRecord(kind, payload) gets each
  // record in order; handlers.onClose(code, why) once, when the socket ends
  // (why is set when this side ended it because a record did not open).
  static async open(url, viewer, machineKeyText, handlers) {
    const keys = await agree(viewer, unb64url(machineKeyText));
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true });
      ws.addEventListener('error', () => reject(new Error('The relay cannot be reached.')), { once: true });
    });
    return new Channel(ws, keys, handlers);
  }

  constructor(ws, keys, handlers) {
    this.ws = ws;
    this.keys = keys;
    this.handlers = handlers;
    this.sent = 0;
    this.received = 0;
    // Sealing and opening are asynchronous: each direction is a chain, so
    // records go out and are taken in the order of their counters.
    this.outbound = Promise.resolve();
    this.inbound = Promise.resolve();
    this.broken = null;
    ws.addEventListener('message', (ev) => this.take(ev.data));
    ws.addEventListener('close', (ev) => {
      this.inbound = this.inbound.then(() => this.handlers.onClose(ev.code, this.broken));
    });
  }

  take(data) {
    const n = this.received++;
    this.inbound = this.inbound.then(async () => {
      if (this.broken) return;
      let plain;
      try {
        if (!(data instanceof ArrayBuffer)) throw new Error('not a record');
        plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce(n) }, this.keys.down, data));
        if (plain.length === 0) throw new Error('an empty record');
      } catch {
        this.broken = 'A message was changed on its way.';
        this.ws.close(1000);
        return;
      }
      this.handlers.onRecord(plain[0], plain.subarray(1));
    });
  }

  send(kind, payload) {
    const n = this.sent++;
    this.outbound = this.outbound.then(async () => {
      const plain = concat(Uint8Array.of(kind), payload);
      const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce(n) }, this.keys.up, plain);
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(sealed);
    });
  }

  // Terminal bytes, in records of at most MAX_RECORD bytes.
  bytes(data) {
    for (let at = 0; at < data.length; at += MAX_RECORD) this.send(BYTES, data.subarray(at, at + MAX_RECORD));
  }

  control(message) {
    this.send(CONTROL, encoder.encode(JSON.stringify(message)));
  }

  close() {
    this.outbound.then(() => this.ws.close(1000));
  }
}
