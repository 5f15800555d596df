// The contact form's proof of work, run as a Web Worker so the page stays
// responsive: given {salt, bits}, finds the smallest number n, counting from
// 0, such that SHA-256 of the salt's text followed by n in decimal begins with
// `bits` zero bits, and answers {solution, hashes, milliseconds}.
// SHA-256 is written out here because crypto.subtle.digest answers every
// hash through a promise, which costs far more than the hash itself when a
// work takes hundreds of thousands of them.
"use strict";

const K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

const w = new Int32Array(64);

// The first word of SHA-256 of the one block `words` (16 big-endian words,
// padding included): enough to count up to 32 leading zero bits.
function firstWord(words) {
  for (let i = 0; i < 16; i++) w[i] = words[i];
  for (let i = 16; i < 64; i++) {
    const a = w[i - 15], b = w[i - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
  }
  let a = 0x6a09e667, b = 0xbb67ae85 | 0, c = 0x3c6ef372, d = 0xa54ff53a | 0;
  let e = 0x510e527f, f = 0x9b05688c | 0, g = 0x1f83d9ab, h = 0x5be0cd19;
  for (let i = 0; i < 64; i++) {
    const s1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (h + s1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
    const s0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (s0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    h = g; g = f; f = e; e = (d + t1) | 0;
    d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  return (0x6a09e667 + a) >>> 0;
}

// Counts in decimal from "0" as bytes, so that no number becomes a string
// until the solution is found.
class Counter {
  constructor() { this.digits = [48]; }
  next() {
    let i = this.digits.length - 1;
    while (i >= 0 && this.digits[i] === 57) this.digits[i--] = 48;
    if (i < 0) this.digits.unshift(49);
    else this.digits[i]++;
  }
  text() { return String.fromCharCode(...this.digits); }
}

// Words 8 to 15 of the block of the salt (32 bytes, words 0 to 7) followed
// by `digits`, with the padding and the length in bits.
function tailOf(digits, words) {
  for (let i = 8; i < 16; i++) words[i] = 0;
  const length = 32 + digits.length;
  for (let i = 0; i < digits.length; i++) {
    const at = 32 + i;
    words[at >> 2] |= digits[i] << (24 - 8 * (at & 3));
  }
  words[length >> 2] |= 0x80 << (24 - 8 * (length & 3));
  words[15] = length * 8;
}

function solve(salt, bits) {
  if (salt.length !== 32) throw new Error("a salt has 32 characters");
  const words = new Int32Array(16);
  for (let i = 0; i < 32; i++) words[i >> 2] |= salt.charCodeAt(i) << (24 - 8 * (i & 3));
  const limit = bits >= 32 ? 1 : 2 ** (32 - bits);
  const counter = new Counter();
  for (let hashes = 1; ; hashes++, counter.next()) {
    tailOf(counter.digits, words);
    if (bits === 0 || firstWord(words) < limit) return { solution: counter.text(), hashes };
  }
}

self.onmessage = (event) => {
  const { salt, bits } = event.data;
  const start = performance.now();
  const found = solve(String(salt), Number(bits));
  self.postMessage({ ...found, milliseconds: performance.now() - start });
};
