// Writes the test workbooks with SheetJS, a writer independent of our readers. Usage:
//   node write_workbooks.mjs PACKAGE_DIR OUT_DIR
// Writes book.xlsb (shared strings), inline.xlsb (strings in the cells), book.xlsx and book.xls
// (a small BIFF8 workbook, kept in the compound file's mini stream), all with the same sheets:
// "Data" with text, numbers, booleans, two dates and every error value, an empty sheet, and
// "Más" with repeated and non-ASCII strings placed away from A1. 1904.xlsx is the same book on the
// 1904 date system (SheetJS writes that system's flag into .xlsx only).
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
const book = (date1904 = false) => {
  const wb = XLSX.utils.book_new();
  wb.Workbook = { WBProps: { date1904 } };
  XLSX.utils.book_append_sheet(wb, data, "Data");
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([]), "Empty");
  XLSX.utils.book_append_sheet(wb, more, "Más");
  return wb;
};
const write = (name, bookType, bookSST, date1904) =>
  writeFileSync(join(out, name), XLSX.write(book(date1904), { type: "buffer", bookType, bookSST }));
write("book.xlsb", "xlsb", true);
write("inline.xlsb", "xlsb", false);
write("book.xlsx", "xlsx", true);
write("book.xls", "biff8", true);
write("1904.xlsx", "xlsx", true, true);
