#include "coach/doc_extract/doc_extract.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "coach/doc_extract/internal.hpp"
#include "support/test_support.hpp"

namespace lumora::doc_extract {
namespace {
namespace fs = std::filesystem;

constexpr const char *kPython = "/usr/bin/python3";

std::string text_of(const ReadResult &r) {
    if (const auto *e = std::get_if<ReadError>(&r))
        return "error: " + e->message;
    return std::get<std::string>(r);
}

std::string zlib_compress(const std::string &data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                        reinterpret_cast<const Bytef *>(data.data()), data.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// `megabytes` MiB of zeros as one zlib stream, compressed a piece at a time.
std::string zlib_bomb(std::size_t megabytes) {
    z_stream zs{};
    deflateInit(&zs, 9);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[65536];
    for (std::size_t i = 0; i <= megabytes; ++i) {
        const bool last = i == megabytes;
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        zs.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

struct Stream {
    std::string data;
    bool flate = false;
};

// A PDF in the shape writers give it: objects with a dictionary, "stream", the data and
// "endstream". Each object is set apart by a comment longer than the filter window, so one
// stream's filter never reaches the next.
std::string pdf_of(const std::vector<Stream> &streams) {
    std::string pdf = "%PDF-1.4\n";
    int n = 1;
    for (const auto &s : streams) {
        pdf += "%" + std::string(600, 'x') + "\n";
        pdf += std::to_string(n++) + " 0 obj\n<< /Length " + std::to_string(s.data.size()) +
               (s.flate ? " /Filter /FlateDecode" : "") + " >>\nstream\n" + s.data +
               "\nendstream\nendobj\n";
    }
    pdf += "trailer\n<< >>\n%%EOF\n";
    return pdf;
}

Stream content(const std::string &text, bool flate = true) {
    return {flate ? zlib_compress(text) : text, flate};
}

class DocFiles : public ::testing::Test {
  protected:
    const test::TempDir dir__tmp{"lumora-doc"};
    const std::filesystem::path &dir_ = dir__tmp.path();
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string &name, const std::string &bytes) {
        const fs::path p = dir_ / name;
        test::write_file(p, bytes);
        return p;
    }
    std::string read(const std::string &name, const std::string &bytes) {
        return text_of(read_document_text_inner(write(name, bytes)));
    }
    // Runs a Python script with the system's interpreter and its Debian modules; the script's
    // first argument is the folder of this test's files.
    void python(const std::string &script, const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {kPython, "-c", script, dir_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = test::run_process(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    bool has_python_module(const std::string &module) {
        return test::run_process({kPython, "-c", "import " + module}).exit_code == 0;
    }
    // A ZIP archive with the given members, written by Python's zipfile.
    fs::path zip(const std::string &name,
                 const std::vector<std::pair<std::string, std::string>> &members) {
        std::vector<std::string> args = {name};
        for (const auto &[member, data] : members) {
            args.push_back(member);
            args.push_back(data);
        }
        python("import sys, zipfile\n"
               "with zipfile.ZipFile(sys.argv[1] + '/' + sys.argv[2], 'w', "
               "zipfile.ZIP_DEFLATED) as z:\n"
               "    a = sys.argv[3:]\n"
               "    for i in range(0, len(a), 2):\n"
               "        z.writestr(a[i], a[i + 1])\n",
               args);
        return dir_ / name;
    }
};

// ---- the dispatcher and plain-text kinds ----

TEST_F(DocFiles, SizeLimitAndKinds) {
    EXPECT_EQ(read("limit.txt", std::string(kMaxFileBytes, 'a')).size(), kMaxFileBytes);
    EXPECT_EQ(read("over.txt", std::string(kMaxFileBytes + 1, 'a')),
              "error: File too large (10 MB, max 10 MB)");
    EXPECT_EQ(read("Notes.TXT", "hello\n"), "hello\n");
    EXPECT_EQ(read("README", "x"),
              "error: Unsupported file type: .. Supported: pdf, docx, xlsx, xls, txt, md");
    EXPECT_EQ(read("a.exe", "x"),
              "error: Unsupported file type: .exe. Supported: pdf, docx, xlsx, xls, txt, md");
    EXPECT_EQ(read("t.csv", "a,b\n1,\"2\"\n"), "a,b\n1,\"2\"\n");
    EXPECT_EQ(read("p.HTML", "<p>x &amp; y</p>\n"), "<p>x &amp; y</p>\n");
    EXPECT_EQ(read("bad.md", "ok \xff\xfe"),
              "error: Read error: stream did not contain valid UTF-8");
    EXPECT_EQ(text_of(read_document_text_inner(dir_ / "missing.txt")),
              "error: Cannot stat file: No such file or directory");
}

// A path naming a FIFO or a folder is refused without waiting on it.
TEST_F(DocFiles, OnlyRegularFilesAreRead) {
    const fs::path fifo = dir_ / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(read_document_text_inner(fifo)), "error: Read error: Not a regular file");
    EXPECT_EQ(text_of(read_document_text_inner(dir_ / "pipe.pdf")),
              "error: Cannot stat file: No such file or directory");
    fs::create_directory(dir_ / "folder.pdf");
    EXPECT_EQ(text_of(read_document_text_inner(dir_ / "folder.pdf")),
              "error: Failed to read PDF: Is a directory");
    // A ceiling far above what the capped read takes, so a busy machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// ---- PDF ----

TEST(PdfStrings, ParenStrings) {
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"(Hello) Tj", "Hello"},
        {"x (a(b)c) y", "a(b)c"},
        {"(a\\(b\\)c)", "a(b)c"},
        {"(x\\101)", "xA"},
        {"(\\1010)", "A0"},
        {"(p\\q\\b\\f)", "pqbf"},
        {"(l\\nm\\tn\\\\)", "l\nm\tn\\"},
        {"(open Tj", std::nullopt},
        {"(ends\\", std::nullopt},
        {"no string", std::nullopt},
        {"()", ""},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(extract_paren_string(text), want) << text;
}

TEST_F(DocFiles, PdfTextScan) {
    struct Case {
        const char *name;
        std::vector<Stream> streams;
        std::string want;
    };
    const std::string none = "error: No readable text found in PDF (may be scanned or encrypted)";
    const Case cases[] = {
        {"tj", {content("BT\n/F1 12 Tf\n(Hello) Tj\n(World) Tj\nET\n")}, "Hello World"},
        {"tj-array", {content("BT\n[(Hel) -20 (lo)] TJ\n(Next) '\nET")}, "Hello\nNext"},
        {"quotes", {content("BT\n(a) Tj\n1 2 (b) \"\n(c) Tj\nET")}, "a\nb c"},
        {"escapes",
         {content("BT\n(a\\(b\\)c) Tj\n(x\\101) Tj\n(p\\q) Tj\n(open Tj\nET")},
         "a(b)c xA pq"},
        {"tj-array-unbalanced", {content("BT\n[(ab) (c] TJ\n] [ TJ\nET")}, "ab"},
        {"one-line", {content("BT /F1 12 Tf (Hello) Tj ET")}, none},
        {"outside-bt", {content("(Hello) Tj\nBT\nET\n(World) Tj")}, none},
        {"two-streams",
         {content("BT\n(One) Tj\nET"), content("BT\n(Two) Tj\nET", false)},
         "One\nTwo"},
        {"crlf", {content("BT\r\n(Hi) Tj\r\nET\r\n", false)}, "Hi"},
        {"broken-flate",
         {Stream{"not zlib at all, not at all", true}, content("BT\n(Kept) Tj\nET")},
         "Kept"},
        {"no-text", {content("0 0 m 10 10 l S")}, none},
        {"utf8", {content("BT\n(caf\xc3\xa9) Tj\nET")}, "caf\xc3\xa9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(std::string(c.name) + ".pdf", pdf_of(c.streams)), c.want) << c.name;
    EXPECT_EQ(read("tiny.pdf", "%PDF"), none);
}

std::uint64_t peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_maxrss);
}

// A small file that inflates far beyond the cap fails at the cap, quickly and without holding
// what it would inflate to.
TEST_F(DocFiles, PdfInflatingBeyondTheCapFails) {
    const std::string bomb = zlib_bomb(256);
    ASSERT_LT(bomb.size(), kMaxFileBytes);
    const auto pdf = write("bomb.pdf", pdf_of({{bomb, true}}));
    const auto before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(read_document_text_inner(pdf)),
              "error: Failed to read PDF: The PDF's compressed data inflates beyond 64 MB");
    // A ceiling far above what the capped read takes, so a busy machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_LT(peak_rss_kib() - before, 200u * 1024);

    // The cap holds for the document, not per stream.
    const std::string forty = zlib_bomb(40);
    EXPECT_EQ(read("two.pdf", pdf_of({{forty, true}, {forty, true}})),
              "error: Failed to read PDF: The PDF's compressed data inflates beyond 64 MB");
}

// ---- DOCX ----

TEST_F(DocFiles, DocxText) {
    const std::string head = "<?xml version=\"1.0\"?><w:document xmlns:w=\"x\"><w:body>";
    const std::string tail = "</w:body></w:document>";
    const auto docx = [&](const std::string &name, const std::string &body) {
        return text_of(
            read_document_text_inner(zip(name, {{"word/document.xml", head + body + tail}})));
    };
    EXPECT_EQ(docx("runs.docx", "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">"
                                "lo</w:t></w:r></w:p>"),
              "Hel lo");
    // Lines are kept as written, the space after each run included; blank ones collapse.
    EXPECT_EQ(docx("paras.docx", "<w:p w:rsidR=\"1\"><w:r><w:t>One</w:t></w:r></w:p>"
                                 "<w:p><w:r><w:t>Two</w:t></w:r></w:p>"),
              "One \nTwo");
    EXPECT_EQ(docx("blank.docx", "<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p/><w:p></w:p>"
                                 "<w:p></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>"),
              "One \n\nTwo");
    EXPECT_EQ(docx("amp.docx", "<w:p><w:r><w:t>a &amp; b</w:t></w:r></w:p>"), "a &amp; b");
    EXPECT_EQ(docx("tabs.docx", "<w:p><w:r><w:tab/><w:t>x</w:t></w:r></w:p>"), "x");
    EXPECT_EQ(text_of(read_document_text_inner(zip("empty.docx", {{"other.xml", "<a/>"}}))),
              "error: word/document.xml not found in DOCX");
    const std::string not_zip = read("plain.docx", "just some text, no archive here");
    EXPECT_TRUE(not_zip.starts_with("error: Not a valid DOCX (zip): ")) << not_zip;
    EXPECT_EQ(text_of(read_document_text_inner(zip("latin.docx", {{"word/document.xml", ""}}))),
              "");
}

TEST_F(DocFiles, DocxInflatingBeyondTheCapFails) {
    python("import sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1] + '/bomb.docx', 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    with z.open('word/document.xml', 'w', force_zip64=True) as f:\n"
           "        block = b' ' * (1 << 20)\n"
           "        for _ in range(256):\n"
           "            f.write(block)\n");
    const auto before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(read_document_text_inner(dir_ / "bomb.docx")),
              "error: Read XML error: word/document.xml inflates beyond 64 MB");
    // A ceiling far above what the capped read takes, so a busy machine does not fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_LT(peak_rss_kib() - before, 200u * 1024);
}

// ---- attachments ----

TEST_F(DocFiles, AttachmentExpansion) {
    const fs::path notes = write("notes.txt", "Line one\n");
    const std::string prefix = "File attached: ";
    EXPECT_EQ(expand_file_attachment(prefix + notes.string()),
              "다음 파일을 분석해줘:\n\n---\nLine one\n\n---");
    EXPECT_EQ(expand_file_attachment(prefix + "  " + notes.string() + " \r\n  Summarise it.\n"),
              "Summarise it.\n\n파일 내용:\n\n---\nLine one\n\n---");
    EXPECT_EQ(expand_file_attachment("file attached: " + notes.string()),
              "file attached: " + notes.string());
    EXPECT_EQ(expand_file_attachment("Hello"), "Hello");
    EXPECT_EQ(expand_file_attachment(prefix + (dir_ / "gone.txt").string()),
              "다음 파일을 분석해줘:\n\n---\n[파일 읽기 실패: Cannot stat file: No such file or "
              "directory]\n---");

    // Characters, not bytes: "가" is three bytes.
    std::string exact;
    for (int i = 0; i < 20'000; ++i)
        exact += i % 2 ? "가" : "a";
    const fs::path at_limit = write("exact.txt", exact);
    EXPECT_EQ(expand_file_attachment(prefix + at_limit.string()),
              "다음 파일을 분석해줘:\n\n---\n" + exact + "\n---");
    const fs::path over = write("over.txt", exact + "z");
    EXPECT_EQ(expand_file_attachment(prefix + over.string() + "\nwords"),
              "words\n\n파일 내용:\n\n---\n" + exact +
                  "\n\n[파일 내용이 잘렸습니다 — 20000자 초과]\n---");
}

// ---- spreadsheets ----

TEST(CellText, Table) {
    const std::pair<Cell, const char *> cases[] = {
        {Cell{}, ""},
        {Cell{std::int64_t{-42}}, "-42"},
        {Cell{3.0}, "3"},
        {Cell{-2.0}, "-2"},
        {Cell{3.25}, "3.25"},
        {Cell{0.1}, "0.1"},
        {Cell{1e-7}, "0.0000001"},
        {Cell{1e16}, "10000000000000000"},
        {Cell{1.5e17}, "150000000000000000"},
        {Cell{std::numeric_limits<double>::quiet_NaN()}, "NaN"},
        {Cell{std::numeric_limits<double>::infinity()}, "inf"},
        {Cell{-std::numeric_limits<double>::infinity()}, "-inf"},
        {Cell{std::string("2024-01-02T03:04:05")}, "2024-01-02T03:04:05"},
        {Cell{true}, "true"},
        {Cell{false}, "false"},
        {Cell{DateSerial{45000}}, "45000"},
        {Cell{DateSerial{45000.5}}, "45000.5"},
        {Cell{CellError{"Div0"}}, "[err: Div0]"},
    };
    for (const auto &[cell, want] : cases)
        EXPECT_EQ(cell_text(cell), want);
}

TEST_F(DocFiles, XlsbIsAnsweredAsUnreadable) {
    EXPECT_EQ(read("book.xlsb", "PK\x03\x04"),
              "error: Failed to open spreadsheet: .xlsb workbooks cannot be read");
}

class Spreadsheets : public DocFiles {
  protected:
    void need(const char *module) {
        if (!has_python_module(module))
            FAIL() << "the Python module " << module
                   << " is not installed (scripts/setup.sh installs it)";
    }
    std::string read_book(const std::string &name) {
        return text_of(read_document_text_inner(dir_ / name));
    }
};

TEST_F(Spreadsheets, Xlsx) {
    need("openpyxl");
    if (IsSkipped())
        return;
    python(R"(import sys, datetime, openpyxl
d = sys.argv[1]
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
ws.append(['a', 'b', 'c', 'd'])
ws.append([1, 2.5, True, None])
ws.append([3.0, '#DIV/0!', datetime.datetime(2023, 3, 15, 12, 0), 'x'])
ws.append([None, None, None, None])
ws.append(['tail'])
wb.create_sheet('Empty')
wb.create_sheet('Broken')['A1'] = 'lost'
ws3 = wb.create_sheet('Last')
ws3['C2'] = 'shifted'
ws3['D3'] = -7
wb.save(d + '/book.xlsx')
e = openpyxl.Workbook()
e.active.title = 'One'
e.create_sheet('Two')
e.save(d + '/empty.xlsx')
)");
    // One sheet's part is damaged after the fact.
    python(R"(import sys, zipfile
d = sys.argv[1]
src = zipfile.ZipFile(d + '/book.xlsx')
with zipfile.ZipFile(d + '/broken.xlsx', 'w', zipfile.ZIP_DEFLATED) as out:
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename == 'xl/worksheets/sheet3.xml':
            data = b'<worksheet><sheetData><row'
        out.writestr(info, data)
)");
    const std::string data = "# Data\na\tb\tc\td\n1\t2.5\ttrue\t\n3\t[err: Div0]\t45000.5\tx\n"
                             "tail\t\t\t\n\n";
    const std::string last = "# Last\nshifted\t\n\t-7\n\n";
    EXPECT_EQ(read_book("book.xlsx"), data + "# Broken\nlost\n\n" + last);
    const std::string broken = read_book("broken.xlsx");
    EXPECT_TRUE(broken.starts_with(data + "# Broken\n[failed to read sheet: ")) << broken;
    EXPECT_TRUE(broken.ends_with("]\n\n" + last)) << broken;
    EXPECT_EQ(read_book("empty.xlsx"), "error: Spreadsheet contained no readable cells");
    const std::string not_zip = read("fake.xlsx", "no archive");
    EXPECT_TRUE(not_zip.starts_with("error: Failed to open spreadsheet: ")) << not_zip;
}

TEST_F(Spreadsheets, Ods) {
    need("odf");
    if (IsSkipped())
        return;
    python(R"(import sys
from odf.opendocument import OpenDocumentSpreadsheet
from odf.table import Table, TableRow, TableCell
from odf.text import P, S
d = sys.argv[1]
doc = OpenDocumentSpreadsheet()
t = Table(name='Sheet A')
def row(*cells, repeat=None):
    r = TableRow(numberrowsrepeated=repeat) if repeat else TableRow()
    for c in cells:
        r.addElement(c)
    t.addElement(r)
def text(s):
    c = TableCell(valuetype='string')
    p = P(text=s)
    c.addElement(p)
    return c
row(text('a'), text('b'), text('c'), text('d'))
row(TableCell(valuetype='float', value='1'), TableCell(valuetype='float', value='2.5'),
    TableCell(valuetype='boolean', booleanvalue='true'), TableCell())
row(TableCell(valuetype='float', value='3.0'), TableCell(valuetype='date', datevalue='2023-03-15T12:00:00'),
    TableCell(numbercolumnsrepeated=2))
row(TableCell(numbercolumnsrepeated=4), repeat=1000)
row(TableCell(valuetype='percentage', value='0.25'), repeat=2)
doc.spreadsheet.addElement(t)
doc.spreadsheet.addElement(Table(name='Blank'))
doc.save(d + '/book.ods')
e = OpenDocumentSpreadsheet()
e.spreadsheet.addElement(Table(name='One'))
e.spreadsheet.addElement(Table(name='Two'))
e.save(d + '/empty.ods')
)");
    EXPECT_EQ(read_book("book.ods"), "# Sheet A\na\tb\tc\td\n1\t2.5\ttrue\t\n"
                                     "3\t2023-03-15T12:00:00\t\t\n0.25\t\t\t\n0.25\t\t\t\n\n");
    EXPECT_EQ(read_book("empty.ods"), "error: Spreadsheet contained no readable cells");
}

TEST_F(Spreadsheets, Xls) {
    if (!has_python_module("xlwt"))
        FAIL() << "the Python module xlwt is not installed (scripts/setup.sh installs it)";
    python(R"(import sys, datetime, xlwt
d = sys.argv[1]
wb = xlwt.Workbook()
ws = wb.add_sheet('Data')
for c, v in enumerate(['a', 'b', 'c', 'd']):
    ws.write(0, c, v)
ws.write(1, 0, 1)
ws.write(1, 1, 2.5)
ws.write(1, 2, 'text')
ws.write(2, 0, 3.0)
ws.write(2, 1, datetime.datetime(2023, 3, 15, 12, 0), xlwt.easyxf(num_format_str='YYYY-MM-DD hh:mm:ss'))
wb.add_sheet('Empty')
wb.save(d + '/book.xls')
e = xlwt.Workbook()
e.add_sheet('One')
e.add_sheet('Two')
e.save(d + '/empty.xls')
)");
    EXPECT_EQ(read_book("book.xls"), "# Data\na\tb\tc\td\n1\t2.5\ttext\t\n3\t45000.5\t\t\n\n");
    EXPECT_EQ(read_book("empty.xls"), "error: Spreadsheet contained no readable cells");
}

} // namespace
} // namespace lumora::doc_extract
