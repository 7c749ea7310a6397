// Writes dates.xlsx, dates.xlsb and dates.xls with SheetJS: sheet "Dates" holds, for each built-in
// number format id given, a row [id, 45000.5 in that format]. The built-in East Asian date ids
// (27 to 36, 50 to 58) carry no format code in a workbook; SheetJS writes a code for 50 to 58
// anyway, which the test then moves to an id no cell uses. Usage:
//   node write_date_workbooks.mjs PACKAGE_DIR OUT_DIR ID...
import { writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const [pkg, out, ...ids] = process.argv.slice(2);
const XLSX = await import(pathToFileURL(join(pkg, "xlsx.mjs")).href);

const rows = [];
const codes = {};
for (const id of ids.map(Number)) {
  // A code of its own for each id, so that SheetJS picks that id for the cell.
  codes[id] = XLSX.SSF.get_table()[id] ?? `"${id}"yyyy-mm-dd hh:mm`;
  rows.push([id, { t: "n", v: 45000.5, z: codes[id] }]);
}
for (const bookType of ["xlsx", "xlsb", "biff8"]) {
  const wb = XLSX.utils.book_new();
  wb.SSF = { ...XLSX.SSF.get_table(), ...codes };
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), "Dates");
  const name = `dates.${bookType === "biff8" ? "xls" : bookType}`;
  writeFileSync(join(out, name), XLSX.write(wb, { type: "buffer", bookType, bookSST: true }));
}
