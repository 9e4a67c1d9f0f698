// Standard base64 with "=" padding: the only form exchanged with the desktop.
// Decoding takes canonical text only, so that one byte string has exactly one
// accepted spelling (the desktop refuses anything else, and so do we).

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUES = new Map<string, number>([...ALPHABET].map((ch, i) => [ch, i]));

export function b64encode(data: Uint8Array): string {
  return Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString("base64");
}

// The bytes of canonical base64 text, or null: length a multiple of four,
// padding only at the end and exactly where needed, spare low bits zero, no
// other character (white space included).
export function b64decodeStrict(text: string): Buffer | null {
  if (text.length % 4 !== 0) return null;
  let pad = 0;
  if (text.endsWith("==")) pad = 2;
  else if (text.endsWith("=")) pad = 1;
  const body = text.length - pad;
  for (let i = 0; i < body; i++) {
    if (!VALUES.has(text[i]!)) return null;
  }
  if (pad > 0) {
    const last = VALUES.get(text[body - 1]!)!;
    // One "=" leaves 2 spare bits, two leave 4; both must be zero.
    const spareMask = pad === 1 ? 0b11 : 0b1111;
    if ((last & spareMask) !== 0) return null;
  }
  return Buffer.from(text, "base64");
}

export function hex(data: Uint8Array): string {
  return Buffer.from(data.buffer, data.byteOffset, data.byteLength).toString("hex");
}

// Bytes of lower- or upper-case hexadecimal text of even length, or null.
export function fromHex(text: string): Buffer | null {
  if (text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  return Buffer.from(text, "hex");
}
