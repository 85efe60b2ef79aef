// Reference values for the delivery tests, computed in Node independently of the
// page: FNV-1a with big integers, and the customer-link payload decoded by hand.

export const units = s => Array.from({ length: s.length }, (_, i) => s.charCodeAt(i));
export const utf8 = s => [...Buffer.from(s, 'utf8')];

/** 32-bit FNV-1a over a list of code values, in base 36. */
export function fnv1a36(codes) {
  let h = 0x811c9dc5n;
  for (const c of codes) h = ((h ^ BigInt(c)) * 0x01000193n) % (1n << 32n);
  return h.toString(36);
}

/** The readers' rule: "-" to "+", "_" to "/", "=" padding, base64, UTF-8, JSON. */
export function decodePayload(d) {
  let s = d.replace(/-/g, '+').replace(/_/g, '/');
  while (s.length % 4) s += '=';
  const bytes = Buffer.from(s, 'base64');
  return { bytes, value: JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes)) };
}
