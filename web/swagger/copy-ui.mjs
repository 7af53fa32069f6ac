// Copies the API document viewer out of the swagger-ui-dist package into ui/, which is
// committed and compiled into the agent (building the agent never needs Node).
//   node copy-ui.mjs          writes ui/
//   node copy-ui.mjs --check  fails when ui/ differs from what the installed package gives
import { readFileSync, writeFileSync, mkdirSync, readdirSync, rmSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const pkgDir = dirname(require.resolve("swagger-ui-dist/package.json"));
const out = join(here, "ui");

const copied = ["swagger-ui-bundle.js", "swagger-ui.css", "index.css", "favicon-32x32.png", "favicon-16x16.png",
  "LICENSE", "NOTICE"];

function page() {
  let html = readFileSync(join(pkgDir, "index.html"), "utf8");
  // The viewer runs without the standalone preset (no top bar with a URL box: the page shows
  // this agent's document only).
  html = html.replace(/\s*<script src="\.\/swagger-ui-standalone-preset\.js"[^>]*>\s*<\/script>/, "");
  html = html.replace(/<title>[^<]*<\/title>/, "<title>Talvane Agent API</title>");
  if (html.includes("standalone-preset") || !html.includes("Talvane Agent API")) {
    throw new Error("index.html of swagger-ui-dist changed its layout; update copy-ui.mjs");
  }
  return html;
}

// Loads the document next to the page, lists the operations and gives each its own link.
const initializer = `window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    docExpansion: "list",
    presets: [SwaggerUIBundle.presets.apis],
    layout: "BaseLayout",
  });
};
`;

const files = new Map();
for (const name of copied) files.set(name, readFileSync(join(pkgDir, name)));
files.set("index.html", Buffer.from(page()));
files.set("swagger-initializer.js", Buffer.from(initializer));

if (process.argv.includes("--check")) {
  const present = existsSync(out) ? readdirSync(out).sort() : [];
  const expected = [...files.keys()].sort();
  const problems = [];
  if (JSON.stringify(present) !== JSON.stringify(expected)) problems.push(`files: ${present} != ${expected}`);
  for (const [name, bytes] of files) {
    const path = join(out, name);
    if (!existsSync(path) || !readFileSync(path).equals(bytes)) problems.push(`${name} differs`);
  }
  if (problems.length) {
    console.error("web/swagger/ui is out of date (run: npm run build in web/swagger):\n  " + problems.join("\n  "));
    process.exit(1);
  }
  console.log("web/swagger/ui matches swagger-ui-dist");
} else {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  for (const [name, bytes] of files) writeFileSync(join(out, name), bytes);
  console.log(`wrote ${files.size} files to ${out}`);
}
