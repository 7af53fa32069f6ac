// Adds the font family to a built dist/: every style of Roboto the application declares, as
// WOFF2 and WOFF from the roboto-fontface package and as TTF unpacked from the WOFF (a WOFF
// file is the TrueType tables, each zlib-compressed, behind a small header).
//   node scripts/copy-static.mjs [outDir]
import { mkdirSync, readFileSync, writeFileSync, copyFileSync, existsSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
const outDir = resolve(web, process.argv[2] ?? 'dist');
const source = join(web, 'node_modules', 'roboto-fontface', 'fonts', 'roboto');
const target = join(outDir, 'assets', 'fonts');

export const styles = ['Thin', 'Light', 'Regular', 'Medium', 'Bold', 'Black'].flatMap((w) => [w, `${w}Italic`]);

export function woffToSfnt(woff) {
  if (woff.toString('latin1', 0, 4) !== 'wOFF') throw new Error('not a WOFF file');
  const flavor = woff.readUInt32BE(4);
  const numTables = woff.readUInt16BE(12);
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const at = 44 + i * 20;
    const tag = woff.readUInt32BE(at);
    const offset = woff.readUInt32BE(at + 4);
    const compLength = woff.readUInt32BE(at + 8);
    const origLength = woff.readUInt32BE(at + 12);
    const checksum = woff.readUInt32BE(at + 16);
    const raw = woff.subarray(offset, offset + compLength);
    const data = compLength < origLength ? inflateSync(raw) : Buffer.from(raw);
    if (data.length !== origLength) throw new Error(`table ${tag.toString(16)}: ${data.length} bytes, expected ${origLength}`);
    tables.push({ tag, checksum, data });
  }
  tables.sort((a, b) => a.tag - b.tag);
  let pow = 1;
  let log = 0;
  while (pow * 2 <= numTables) {
    pow *= 2;
    log++;
  }
  const headerSize = 12 + 16 * numTables;
  const size = tables.reduce((n, t) => n + ((t.data.length + 3) & ~3), headerSize);
  const out = Buffer.alloc(size);
  out.writeUInt32BE(flavor, 0);
  out.writeUInt16BE(numTables, 4);
  out.writeUInt16BE(pow * 16, 6);
  out.writeUInt16BE(log, 8);
  out.writeUInt16BE(numTables * 16 - pow * 16, 10);
  let offset = headerSize;
  tables.forEach((t, i) => {
    const rec = 12 + i * 16;
    out.writeUInt32BE(t.tag, rec);
    out.writeUInt32BE(t.checksum, rec + 4);
    out.writeUInt32BE(offset, rec + 8);
    out.writeUInt32BE(t.data.length, rec + 12);
    t.data.copy(out, offset);
    offset += (t.data.length + 3) & ~3;
  });
  return out;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!existsSync(source)) {
    console.error(`copy-static: ${source} is missing; run npm ci in web/ first`);
    process.exit(1);
  }
  mkdirSync(target, { recursive: true });
  for (const style of styles) {
    const name = `Roboto-${style}`;
    copyFileSync(join(source, `${name}.woff2`), join(target, `${name}.woff2`));
    copyFileSync(join(source, `${name}.woff`), join(target, `${name}.woff`));
    writeFileSync(join(target, `${name}.ttf`), woffToSfnt(readFileSync(join(source, `${name}.woff`))));
  }
  console.log(`copy-static: ${styles.length * 3} font files in ${target}`);
}
