// Runs post-quantum operations with liboqs (its WebAssembly build) for the engine's interop
// tests. Usage: node oqs_interop.mjs <npm dir> <request.json> <reply.json>
// The request is a list of operations; the reply lists one result object per operation.
// Byte strings travel as hex. A "seed" makes the operation draw its random bytes from the
// deterministic stream that the C++ side reproduces (stream_byte below).
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';

const [npmDir, requestPath, replyPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const nodeCrypto = require('node:crypto');

// The WebAssembly module reads randomness through node:crypto.randomFillSync.
let stream = null;
const systemFill = nodeCrypto.randomFillSync;
const streamByte = (seed, i) => ((i * 167 + 13 + seed * 101) ^ (i >>> 8)) & 0xff;
nodeCrypto.randomFillSync = (buf, ...rest) => {
  if (!stream) return systemFill.call(nodeCrypto, buf, ...rest);
  for (let i = 0; i < buf.length; i++) buf[i] = streamByte(stream.seed, stream.pos++);
  return buf;
};

const oqs = await import(`${npmDir}/node_modules/@oqs/liboqs-js/src/index.js`);
const factories = {
  'Kyber768': oqs.createKyber768,
  'Kyber1024': oqs.createKyber1024,
  'ML-KEM-768': oqs.createMLKEM768,
  'ML-KEM-1024': oqs.createMLKEM1024,
  'Falcon-512': oqs.createFalcon512,
  'Falcon-1024': oqs.createFalcon1024,
  'ML-DSA-44': oqs.createMLDSA44,
  'ML-DSA-65': oqs.createMLDSA65,
  'ML-DSA-87': oqs.createMLDSA87,
};
const instances = new Map();
async function instance(alg) {
  if (!instances.has(alg)) {
    if (!factories[alg]) throw new Error(`unknown algorithm ${alg}`);
    instances.set(alg, await factories[alg]());
  }
  return instances.get(alg);
}

const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

async function run(op) {
  const it = await instance(op.alg);
  stream = op.seed === undefined ? null : { seed: op.seed, pos: 0 };
  try {
    switch (op.op) {
      case 'keypair': {
        const { publicKey, secretKey } = it.generateKeyPair();
        return { pk: hex(publicKey), sk: hex(secretKey) };
      }
      case 'keypair_encaps': {
        const { publicKey, secretKey } = it.generateKeyPair();
        const { ciphertext, sharedSecret } = it.encapsulate(publicKey);
        return { pk: hex(publicKey), sk: hex(secretKey), ct: hex(ciphertext), ss: hex(sharedSecret) };
      }
      case 'encaps': {
        const { ciphertext, sharedSecret } = it.encapsulate(bytes(op.pk));
        return { ct: hex(ciphertext), ss: hex(sharedSecret) };
      }
      case 'decaps':
        return { ss: hex(it.decapsulate(bytes(op.ct), bytes(op.sk))) };
      case 'keypair_sign': {
        const { publicKey, secretKey } = it.generateKeyPair();
        return { pk: hex(publicKey), sig: hex(it.sign(bytes(op.msg), secretKey)) };
      }
      case 'verify':
        return { valid: it.verify(bytes(op.msg), bytes(op.sig), bytes(op.pk)) };
      default:
        throw new Error(`unknown operation ${op.op}`);
    }
  } finally {
    stream = null;
  }
}

const reply = [];
for (const op of JSON.parse(readFileSync(requestPath, 'utf8'))) {
  try {
    reply.push(await run(op));
  } catch (e) {
    reply.push({ error: String(e && e.message ? e.message : e) });
  }
}
writeFileSync(replyPath, JSON.stringify(reply));
for (const it of instances.values()) it.destroy();
