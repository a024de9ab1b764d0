// A small QR code encoder for the success page: byte mode, error correction
// level M, versions 1 to 10 (up to 213 bytes, far more than a short link
// needs). encode() is pure and DOM-free so that the browser test can check its
// output with a QR reader; toSvg() draws a matrix as an inline SVG image.
// Exposed as the global ShortenerQr (a classic script: no module loader).
(function (root) {
  "use strict";

  // Level M block layout per version: EC codewords per block, then the groups
  // as [block count, data codewords per block].
  const kLayoutM = [
    null,
    [10, [[1, 16]]],
    [16, [[1, 28]]],
    [26, [[1, 44]]],
    [18, [[2, 32]]],
    [24, [[2, 43]]],
    [16, [[4, 27]]],
    [18, [[4, 31]]],
    [22, [[2, 38], [2, 39]]],
    [22, [[3, 36], [2, 37]]],
    [26, [[4, 43], [1, 44]]],
  ];
  const kAlignment = [
    null, [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34],
    [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50],
  ];
  const kMaxVersion = 10;

  // GF(256) over the polynomial x^8 + x^4 + x^3 + x^2 + 1, the QR field.
  const kExp = new Uint8Array(512);
  const kLog = new Uint8Array(256);
  (function () {
    let v = 1;
    for (let i = 0; i < 255; i++) {
      kExp[i] = v;
      kLog[v] = i;
      v <<= 1;
      if (v & 0x100) v ^= 0x11d;
    }
    for (let i = 255; i < 512; i++) kExp[i] = kExp[i - 255];
  })();

  function Mul(a, b) {
    return a === 0 || b === 0 ? 0 : kExp[kLog[a] + kLog[b]];
  }

  // Coefficients of prod (x - a^i), i < degree, highest power first, the
  // leading 1 left out.
  function Generator(degree) {
    let poly = [1];
    for (let i = 0; i < degree; i++) {
      const next = new Array(poly.length + 1).fill(0);
      for (let j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= Mul(poly[j], kExp[i]);
      }
      poly = next;
    }
    return poly.slice(1);
  }

  function ErrorCorrection(data, degree) {
    const gen = Generator(degree);
    const rem = new Array(degree).fill(0);
    for (const byte of data) {
      const factor = byte ^ rem.shift();
      rem.push(0);
      for (let i = 0; i < degree; i++) rem[i] ^= Mul(gen[i], factor);
    }
    return rem;
  }

  function DataCapacity(version) {
    return kLayoutM[version][1].reduce((sum, [count, len]) => sum + count * len, 0);
  }

  function CountBits(version) {
    return version < 10 ? 8 : 16;
  }

  // The data codewords: mode, count, bytes, terminator, padding.
  function DataCodewords(bytes, version) {
    const bits = [];
    const put = (value, width) => {
      for (let i = width - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    };
    put(0b0100, 4);
    put(bytes.length, CountBits(version));
    for (const b of bytes) put(b, 8);
    const capacity = DataCapacity(version) * 8;
    put(0, Math.min(4, capacity - bits.length));
    while (bits.length % 8 !== 0) bits.push(0);
    const words = [];
    for (let i = 0; i < bits.length; i += 8) {
      let w = 0;
      for (let j = 0; j < 8; j++) w = (w << 1) | bits[i + j];
      words.push(w);
    }
    for (let pad = 0xec; words.length < capacity / 8; pad ^= 0xec ^ 0x11) words.push(pad);
    return words;
  }

  // Splits into blocks, adds each block's EC words and interleaves them.
  function FinalCodewords(data, version) {
    const [ecLen, groups] = kLayoutM[version];
    const blocks = [];
    let at = 0;
    for (const [count, len] of groups) {
      for (let i = 0; i < count; i++) {
        const part = data.slice(at, at + len);
        at += len;
        blocks.push({ data: part, ec: ErrorCorrection(part, ecLen) });
      }
    }
    const out = [];
    const longest = Math.max(...blocks.map((b) => b.data.length));
    for (let i = 0; i < longest; i++) {
      for (const b of blocks) if (i < b.data.length) out.push(b.data[i]);
    }
    for (let i = 0; i < ecLen; i++) for (const b of blocks) out.push(b.ec[i]);
    return out;
  }

  // BCH remainder of value * x^(degree of poly) divided by poly.
  function Bch(value, poly) {
    const polyBits = 31 - Math.clz32(poly);
    let rem = value << polyBits;
    while (31 - Math.clz32(rem) >= polyBits) {
      rem ^= poly << (31 - Math.clz32(rem) - polyBits);
    }
    return (value << polyBits) | rem;
  }

  const kMasks = [
    (y, x) => (y + x) % 2 === 0,
    (y) => y % 2 === 0,
    (y, x) => x % 3 === 0,
    (y, x) => (y + x) % 3 === 0,
    (y, x) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0,
    (y, x) => ((y * x) % 2) + ((y * x) % 3) === 0,
    (y, x) => (((y * x) % 2) + ((y * x) % 3)) % 2 === 0,
    (y, x) => (((y + x) % 2) + ((y * x) % 3)) % 2 === 0,
  ];

  class Matrix {
    constructor(version) {
      this.version = version;
      this.size = 17 + 4 * version;
      this.dark = new Uint8Array(this.size * this.size);
      this.reserved = new Uint8Array(this.size * this.size);
    }
    get(x, y) {
      return this.dark[y * this.size + x] === 1;
    }
    setFunction(x, y, dark) {
      if (x < 0 || y < 0 || x >= this.size || y >= this.size) return;
      this.dark[y * this.size + x] = dark ? 1 : 0;
      this.reserved[y * this.size + x] = 1;
    }
  }

  function DrawFunctionPatterns(m) {
    const n = m.size;
    for (let i = 0; i < n; i++) {
      m.setFunction(6, i, i % 2 === 0);
      m.setFunction(i, 6, i % 2 === 0);
    }
    // Finders with their light separators.
    for (const [cx, cy] of [[3, 3], [n - 4, 3], [3, n - 4]]) {
      for (let dy = -4; dy <= 4; dy++) {
        for (let dx = -4; dx <= 4; dx++) {
          const d = Math.max(Math.abs(dx), Math.abs(dy));
          m.setFunction(cx + dx, cy + dy, d !== 2 && d !== 4);
        }
      }
    }
    const pos = kAlignment[m.version];
    const last = pos.length - 1;
    for (let i = 0; i <= last; i++) {
      for (let j = 0; j <= last; j++) {
        // The three corners taken by finders carry no alignment pattern.
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
        for (let dy = -2; dy <= 2; dy++) {
          for (let dx = -2; dx <= 2; dx++) {
            m.setFunction(pos[i] + dx, pos[j] + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
          }
        }
      }
    }
    DrawFormat(m, 0);
    if (m.version >= 7) {
      const bits = Bch(m.version, 0x1f25);
      for (let i = 0; i < 18; i++) {
        const dark = ((bits >>> i) & 1) === 1;
        const a = n - 11 + (i % 3);
        const b = Math.floor(i / 3);
        m.setFunction(a, b, dark);
        m.setFunction(b, a, dark);
      }
    }
  }

  // Format information: level M is 00, then the mask number, BCH-protected and
  // XORed with the fixed pattern so it is never all light.
  function DrawFormat(m, mask) {
    const n = m.size;
    const bits = Bch((0b00 << 3) | mask, 0x537) ^ 0x5412;
    const bit = (i) => ((bits >>> i) & 1) === 1;
    for (let i = 0; i <= 5; i++) m.setFunction(8, i, bit(i));
    m.setFunction(8, 7, bit(6));
    m.setFunction(8, 8, bit(7));
    m.setFunction(7, 8, bit(8));
    for (let i = 9; i < 15; i++) m.setFunction(14 - i, 8, bit(i));
    for (let i = 0; i < 8; i++) m.setFunction(n - 1 - i, 8, bit(i));
    for (let i = 8; i < 15; i++) m.setFunction(8, n - 15 + i, bit(i));
    m.setFunction(8, n - 8, true);
  }

  // Places the codewords in the two-column zigzag from the bottom right.
  function DrawCodewords(m, words) {
    const n = m.size;
    let bitIndex = 0;
    const total = words.length * 8;
    for (let right = n - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5; // the vertical timing line is skipped whole
      const upward = ((right + 1) & 2) === 0;
      for (let step = 0; step < n; step++) {
        const y = upward ? n - 1 - step : step;
        for (let j = 0; j < 2; j++) {
          const x = right - j;
          const at = y * n + x;
          if (m.reserved[at]) continue;
          // Modules past the last codeword (remainder bits) stay light.
          if (bitIndex < total) {
            m.dark[at] = (words[bitIndex >>> 3] >>> (7 - (bitIndex & 7))) & 1;
            bitIndex++;
          }
        }
      }
    }
  }

  function ApplyMask(m, mask) {
    const fn = kMasks[mask];
    for (let y = 0; y < m.size; y++) {
      for (let x = 0; x < m.size; x++) {
        const at = y * m.size + x;
        if (!m.reserved[at] && fn(y, x)) m.dark[at] ^= 1;
      }
    }
  }

  // The standard's four penalty rules; the mask with the lowest score wins.
  function Penalty(m) {
    const n = m.size;
    let score = 0;
    const line = (get) => {
      let run = 1;
      for (let i = 1; i <= n; i++) {
        if (i < n && get(i) === get(i - 1)) {
          run++;
        } else {
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
      }
      // A finder look-alike 1:1:3:1:1 with four light modules on one side;
      // the quiet zone counts as light.
      const at = (i) => (i < 0 || i >= n ? false : get(i));
      const shape = [true, false, true, true, true, false, true];
      for (let i = -4; i < n; i++) {
        let core = true;
        for (let k = 0; k < 7 && core; k++) core = at(i + k) === shape[k];
        if (!core) continue;
        let before = true;
        let after = true;
        for (let k = 1; k <= 4; k++) {
          before = before && !at(i - k);
          after = after && !at(i + 6 + k);
        }
        if (before) score += 40;
        if (after) score += 40;
      }
    };
    for (let y = 0; y < n; y++) line((x) => m.get(x, y));
    for (let x = 0; x < n; x++) line((y) => m.get(x, y));
    let darkCount = 0;
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        const c = m.get(x, y);
        if (c) darkCount++;
        if (x + 1 < n && y + 1 < n && c === m.get(x + 1, y) && c === m.get(x, y + 1) &&
            c === m.get(x + 1, y + 1)) {
          score += 3;
        }
      }
    }
    const percent = (darkCount * 100) / (n * n);
    score += 10 * Math.floor(Math.abs(percent - 50) / 5);
    return score;
  }

  // Returns the symbol for text (UTF-8 bytes) as {version, size, mask,
  // isDark(x, y)}, or null when the text needs more than version 10 holds.
  // The mask is chosen by penalty unless forcedMask (0 to 7) is given.
  function Encode(text, forcedMask) {
    const bytes = new TextEncoder().encode(text);
    let version = 1;
    while (version <= kMaxVersion &&
           4 + CountBits(version) + 8 * bytes.length > DataCapacity(version) * 8) {
      version++;
    }
    if (version > kMaxVersion) return null;
    const words = FinalCodewords(DataCodewords(bytes, version), version);
    const m = new Matrix(version);
    DrawFunctionPatterns(m);
    DrawCodewords(m, words);
    let best = forcedMask === undefined ? -1 : forcedMask;
    let bestScore = Infinity;
    for (let mask = 0; mask < 8 && forcedMask === undefined; mask++) {
      ApplyMask(m, mask);
      DrawFormat(m, mask);
      const score = Penalty(m);
      if (score < bestScore) {
        best = mask;
        bestScore = score;
      }
      ApplyMask(m, mask); // XOR again undoes it
    }
    ApplyMask(m, best);
    DrawFormat(m, best);
    return { version, size: m.size, mask: best, isDark: (x, y) => m.get(x, y) };
  }

  // Draws a symbol as an SVG image with a four-module quiet zone; label is its
  // accessible name.
  function ToSvg(doc, symbol, label) {
    const ns = "http://www.w3.org/2000/svg";
    const quiet = 4;
    const full = symbol.size + 2 * quiet;
    const svg = doc.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", `0 0 ${full} ${full}`);
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
    svg.setAttribute("shape-rendering", "crispEdges");
    const title = doc.createElementNS(ns, "title");
    title.textContent = label;
    svg.appendChild(title);
    const back = doc.createElementNS(ns, "rect");
    back.setAttribute("width", String(full));
    back.setAttribute("height", String(full));
    back.setAttribute("fill", "#fff");
    svg.appendChild(back);
    let d = "";
    for (let y = 0; y < symbol.size; y++) {
      for (let x = 0; x < symbol.size; x++) {
        if (symbol.isDark(x, y)) d += `M${x + quiet} ${y + quiet}h1v1h-1z`;
      }
    }
    const path = doc.createElementNS(ns, "path");
    path.setAttribute("d", d);
    path.setAttribute("fill", "#000");
    svg.appendChild(path);
    return svg;
  }

  root.ShortenerQr = { encode: Encode, toSvg: ToSvg };
})(typeof window !== "undefined" ? window : globalThis);
