// Writes the test workbooks with SheetJS, a writer independent of our readers. Usage:
//   node write_workbooks.mjs PACKAGE_DIR OUT_DIR
// Writes book.xlsb (shared strings) and inline.xlsb (strings in the cells), both with the same
// sheets: "Data" with text, numbers, booleans, a date and every error value, an
// empty sheet, and "Más" with repeated and non-ASCII strings placed away from A1.
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [pkg, out] = process.argv.slice(2);
const XLSX = await import(pathToFileURL(join(pkg, "xlsx.mjs")).href);

const err = (code) => ({ t: "e", v: code });
const data = XLSX.utils.aoa_to_sheet([
  ["name", "n", "ok", "when"],
  ["alpha", 1, true, { t: "n", v: 45000.5, z: "yyyy-mm-dd hh:mm" }],
  ["beta", -2.5, false, { t: "n", v: 45000, z: "yyyy-mm-dd" }],
  [err(0x00), err(0x07), err(0x0f), err(0x17)],
  [err(0x1d), err(0x24), err(0x2a), 1234567.125],
]);
const more = XLSX.utils.aoa_to_sheet([[null, "alpha", "가나다"], [null, null, "alpha"]]);
const book = () => {
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, data, "Data");
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([]), "Empty");
  XLSX.utils.book_append_sheet(wb, more, "Más");
  return wb;
};
const write = (name, bookType, bookSST) =>
  writeFileSync(join(out, name), XLSX.write(book(), { type: "buffer", bookType, bookSST }));
write("book.xlsb", "xlsb", true);
write("inline.xlsb", "xlsb", false);
