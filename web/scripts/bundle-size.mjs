// Prints the compressed sizes of the built page's scripts and stylesheet as benchmark lines: the
// first script (what the first frame waits for), all scripts together, and the stylesheet.
import { readdirSync, readFileSync } from "node:fs";
import { gzipSync, brotliCompressSync } from "node:zlib";

const dir = new URL("../dist/assets/", import.meta.url);
const sizes = (bytes) => [gzipSync(bytes, { level: 9 }).length, brotliCompressSync(bytes).length];
const print = (name, [gzip, brotli]) => {
  console.log(`${name}_gzip: ${(gzip / 1024).toFixed(1)} KB`);
  console.log(`${name}_brotli: ${(brotli / 1024).toFixed(1)} KB`);
};
print("web_script", sizes(readFileSync(new URL("index.js", dir))));
const all = [0, 0];
for (const file of readdirSync(dir).filter((f) => f.endsWith(".js"))) {
  const [gzip, brotli] = sizes(readFileSync(new URL(file, dir)));
  all[0] += gzip;
  all[1] += brotli;
}
print("web_scripts_all", all);
print("web_stylesheet", sizes(readFileSync(new URL("index.css", dir))));
