// Prints the compressed sizes of the built page's script and stylesheet as benchmark lines.
import { readFileSync } from "node:fs";
import { gzipSync, brotliCompressSync } from "node:zlib";

const dir = new URL("../dist/assets/", import.meta.url);
for (const [name, file] of [["web_script", "index.js"], ["web_stylesheet", "index.css"]]) {
  const bytes = readFileSync(new URL(file, dir));
  console.log(`${name}_gzip: ${(gzipSync(bytes, { level: 9 }).length / 1024).toFixed(1)} KB`);
  console.log(`${name}_brotli: ${(brotliCompressSync(bytes).length / 1024).toFixed(1)} KB`);
}
