// Writes the single-file page: the HTML template with its stylesheet link and module script
// replaced by the bundled style sheet and script, inlined.
// usage: node inline.mjs TEMPLATE.html BUNDLE.js BUNDLE.css OUT.html
import { readFileSync, writeFileSync, renameSync } from "node:fs";

const [template, js, css, out] = process.argv.slice(2);
if (!out) {
  console.error("usage: node inline.mjs TEMPLATE.html BUNDLE.js BUNDLE.css OUT.html");
  process.exit(2);
}
let html = readFileSync(template, "utf8");
const script = readFileSync(js, "utf8").replace(/<\/(script)/gi, "<\\/$1");
const style = readFileSync(css, "utf8").replace(/<\/(style)/gi, "<\\/$1");

function replaceOnce(pattern, text) {
  const found = html.match(pattern);
  if (!found || html.match(new RegExp(pattern.source, "g")).length !== 1) {
    console.error(`inline: ${template} must hold exactly one ${pattern}`);
    process.exit(1);
  }
  html = html.replace(pattern, () => text);
}
replaceOnce(/<link rel="stylesheet" href="[^"]+">/, `<style>\n${style}</style>`);
replaceOnce(/<script type="module" src="[^"]+"><\/script>/, `<script>\n${script}</script>`);
writeFileSync(out + ".tmp", html);
renameSync(out + ".tmp", out);
