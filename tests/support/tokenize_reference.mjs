// Runs the pure-JS reference tokenizer over a list of texts, for comparing our tokenizer.json
// reader with it. Usage:
//   node tokenize_reference.mjs PACKAGE_DIR TOKENIZER_JSON TEXTS_JSON [--time]
// Prints a JSON array with each text's ids (special tokens added), or with --time the average
// microseconds one text takes.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [pkg, tokenizerPath, textsPath, mode] = process.argv.slice(2);
const { Tokenizer } = await import(pathToFileURL(join(pkg, "dist", "tokenizers.mjs")).href);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
const texts = JSON.parse(readFileSync(textsPath, "utf8"));
if (mode === "--time") {
  for (const t of texts.slice(0, 200)) tokenizer.encode(t); // warm up
  const start = process.hrtime.bigint();
  for (const t of texts) tokenizer.encode(t);
  const ns = Number(process.hrtime.bigint() - start);
  process.stdout.write(JSON.stringify(ns / 1000 / texts.length));
} else {
  process.stdout.write(JSON.stringify(texts.map((t) => tokenizer.encode(t).ids)));
}
