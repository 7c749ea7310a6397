#include "coach/doc_extract/doc_extract.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "coach/doc_extract/internal.hpp"
#include "support/scoped_env.hpp"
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

// A PDF whose pages each draw one content stream with Helvetica, with a cross-reference table.
// A comment longer than the filter window stands before each stream's object, so one stream's
// filter never reaches the next.
std::string pdf_of(const std::vector<Stream> &pages) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
    std::string kids;
    for (const auto &p : pages) {
        const std::size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                          "/Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(p.data.size()) +
                          (p.flate ? " /Filter /FlateDecode" : "") + " >>\nstream\n" + p.data +
                          "\nendstream");
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        pdf += "%" + std::string(600, 'x') + "\n";
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets)
        pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

Stream content(const std::string &text, bool flate = true) {
    return {flate ? zlib_compress(text) : text, flate};
}

// The words of a text, split at white space.
std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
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

TEST_F(DocFiles, PdfText) {
    struct Case {
        const char *name;
        std::vector<Stream> pages;
        std::string want;
    };
    const std::string none = "error: No readable text found in PDF (may be scanned or encrypted)";
    const std::string bt = "BT /F1 12 Tf 72 700 Td ";
    const Case cases[] = {
        // Words set apart only by positioning keep their space; kerning inside a word adds none.
        {"placed", {content(bt + "(Hello) Tj 31 0 Td (World) Tj ET")}, "Hello World\n\n\f"},
        {"kerned", {content(bt + "[(Hel) -20 (lo)] TJ ET", false)}, "Hello\n\n\f"},
        {"lines", {content(bt + "14 TL (One) Tj T* (Two) Tj ET")}, "One\nTwo\n\n\f"},
        {"escapes", {content(bt + "(a\\(b\\)c \\101) Tj ET")}, "a(b)c A\n\n\f"},
        {"pages",
         {content(bt + "(First) Tj ET"), content(bt + "(Second) Tj ET", false)},
         "First\n\n\fSecond\n\n\f"},
        {"broken-flate",
         {Stream{"not zlib at all, not at all", true}, content(bt + "(Kept) Tj ET")},
         "\fKept\n\n\f"},
        {"no-text", {content("0 0 m 10 10 l S")}, none},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(std::string(c.name) + ".pdf", pdf_of(c.pages)), c.want) << c.name;
    const std::string damaged =
        "error: Failed to read PDF: not a PDF document, or damaged beyond repair";
    EXPECT_EQ(read("tiny.pdf", "%PDF"), damaged);
    EXPECT_EQ(read("junk.pdf", "this is no PDF at all"), damaged);
}

// Real documents read word for word as poppler's pdftotext reads them, ligatures as letters: a
// TeX manual and a DocBook one from Debian's documentation, and a page groff sets with fi and fl
// ligatures and words split across its text operators.
TEST_F(DocFiles, RealPdfsReadLikePdftotext) {
    const auto groff =
        test::run_process({"groff", "-ms", "-Tpdf"}, {}, 60,
                          ".LP\nThe office staff were first to find the fluffy waffles.\n");
    ASSERT_EQ(groff.exit_code, 0) << "groff is installed by scripts/setup.sh: " << groff.err;
    const fs::path set = write("groff.pdf", groff.out);
    const fs::path mime = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
    const fs::path tasn = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
    for (const fs::path &pdf : {set, mime, tasn}) {
        ASSERT_TRUE(fs::exists(pdf)) << pdf << " is installed by scripts/setup.sh";
        const std::string ours = text_of(read_document_text_inner(pdf));
        const auto ref = test::run_process({"pdftotext", pdf.string(), "-"});
        ASSERT_EQ(ref.exit_code, 0) << ref.err;
        EXPECT_EQ(words_of(ours), words_of(ref.out)) << pdf;
        EXPECT_EQ(ours.find("\xEF\xAC"), std::string::npos) << pdf << ": a ligature character";
        for (unsigned char c : ours)
            if (c < 0x20 && c != '\n' && c != '\f' && c != '\t') {
                ADD_FAILURE() << pdf << ": control character " << int(c);
                break;
            }
    }
    EXPECT_EQ(words_of(text_of(read_document_text_inner(set))),
              words_of("The office staff were first to find the fluffy waffles."));
    EXPECT_NE(text_of(read_document_text_inner(mime))
                  .find("This is version 0.21 of the Shared MIME-info Database specification"),
              std::string::npos);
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
    // Runs join as written: a word split across runs stays one word.
    EXPECT_EQ(docx("runs.docx", "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">"
                                "lo </w:t></w:r><w:r><w:t>there</w:t></w:r></w:p>"),
              "Hello there");
    EXPECT_EQ(docx("paras.docx", "<w:p w:rsidR=\"1\"><w:r><w:t>One</w:t></w:r></w:p>"
                                 "<w:p><w:r><w:t>Two</w:t></w:r></w:p>"),
              "One\nTwo");
    EXPECT_EQ(docx("blank.docx", "<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p/><w:p></w:p>"
                                 "<w:p></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>"),
              "One\n\nTwo");
    EXPECT_EQ(docx("entities.docx", "<w:p><w:r><w:t>a &amp; b &lt;&gt; &quot;&apos; &#233;&#x44;"
                                    " &nbsp; &#xD800; &</w:t></w:r></w:p>"),
              "a & b <> \"' \xc3\xa9"
              "D &nbsp; &#xD800; &");
    // Tabs and breaks in runs count; the tab stops of a paragraph's settings do not.
    EXPECT_EQ(docx("tabs.docx",
                   "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"709\"/>"
                   "</w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/>"
                   "<w:t>c</w:t><w:br w:type=\"page\"/><w:t>d</w:t><w:t/></w:r></w:p>"),
              "a\tb\nc\nd");
    EXPECT_EQ(text_of(read_document_text_inner(zip("empty.docx", {{"other.xml", "<a/>"}}))),
              "error: word/document.xml not found in DOCX");
    const std::string not_zip = read("plain.docx", "just some text, no archive here");
    EXPECT_TRUE(not_zip.starts_with("error: Not a valid DOCX (zip): ")) << not_zip;
    EXPECT_EQ(text_of(read_document_text_inner(zip("latin.docx", {{"word/document.xml", ""}}))),
              "");
}

// A document LibreOffice wrote (it splits words across runs and writes entities) reads word for
// word as LibreOffice's own text export reads it. The list bullets of that export come from the
// numbering definitions, not from the document's text.
TEST(Docx, ReadsLikeTheWordProcessorThatWroteIt) {
    const fs::path fixtures = fs::path(LUMORA_SOURCE_DIR) / "tests/coach/doc_extract/fixtures";
    const std::string ours = text_of(read_document_text_inner(fixtures / "libreoffice.docx"));
    std::vector<std::string> want = words_of(test::read_file(fixtures / "libreoffice.txt"));
    std::erase(want, "\xe2\x80\xa2");
    EXPECT_EQ(words_of(ours), want) << ours;
    EXPECT_NE(ours.find("First line\nsecond line"), std::string::npos) << ours;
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

// A file among the secret places is refused however the attachment names it: directly, or through
// a link with an ordinary name outside the home. A file beside it in the home is read.
TEST_F(DocFiles, AttachmentAmongTheSecretPlacesIsRefused) {
    const test::ScopedEnv home("HOME", (dir_ / "home").string());
    const test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const fs::path key = write("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    const fs::path link = dir_ / "notes-for-class.txt";
    fs::create_symlink(key, link);
    const fs::path plain = write("home/lesson.txt", "Line one\n");
    const std::string refused =
        "다음 파일을 분석해줘:\n\n---\n[파일 읽기 실패: This file lies among the places that hold "
        "keys and passwords or run at start, so it is not read. Copy what you mean to share into "
        "another file and attach that.]\n---";
    for (const fs::path &p : {key, link, dir_ / "home/.ssh/../.ssh/id_ed25519"})
        EXPECT_EQ(expand_file_attachment("File attached: " + p.string()), refused) << p;
    EXPECT_EQ(expand_file_attachment("File attached: " + plain.string()),
              "다음 파일을 분석해줘:\n\n---\nLine one\n\n---");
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
        // Day numbers read as dates, times of day alone, and as numbers where no date is.
        {Cell{DateSerial{45000}}, "2023-03-15"},
        {Cell{DateSerial{45000.5}}, "2023-03-15T12:00:00"},
        {Cell{DateSerial{45000.999999}}, "2023-03-16"}, // whole seconds, rounded
        {Cell{DateSerial{0.25}}, "06:00:00"},
        {Cell{DateSerial{0}}, "1899-12-30"},
        {Cell{DateSerial{-1}}, "-1"},
        {Cell{DateSerial{3e6}}, "3000000"},
        {Cell{CellError{"Div0"}}, "[err: Div0]"},
    };
    for (const auto &[cell, want] : cases)
        EXPECT_EQ(cell_text(cell), want);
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
    const std::string data =
        "# Data\na\tb\tc\td\n1\t2.5\ttrue\t\n3\t[err: Div0]\t2023-03-15T12:00:00\tx\n"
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
ws.write(2, 2, True)
ws.write(2, 3, False)
# By code: xlwt's table of error texts gives #VALUE! the code of #NUM!.
for i, code in enumerate([0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A]):
    ws.row(3 + i // 4).set_cell_error(i % 4, code)
wb.add_sheet('Empty')
wb.save(d + '/book.xls')
# A workbook stream past the compound file's small-stream size, read through the main table.
big = xlwt.Workbook()
b = big.add_sheet('Big')
for r in range(3000):
    b.write(r, 0, r)
b.write(3000, 1, True)
b.row(3001).set_cell_error(1, 0x2A)
big.save(d + '/big.xls')
e = xlwt.Workbook()
e.add_sheet('One')
e.add_sheet('Two')
e.save(d + '/empty.xls')
# Saved with a password: a FILEPASS record in the globals (the code page's record renamed).
x = bytearray(open(d + '/book.xls', 'rb').read())
at = x.find(b'\x42\x00\x02\x00')
x[at:at + 2] = b'\x2f\x00'
open(d + '/locked.xls', 'wb').write(x)
)");
    EXPECT_EQ(read_book("book.xls"),
              "# Data\na\tb\tc\td\n1\t2.5\ttext\t\n3\t2023-03-15T12:00:00\ttrue\tfalse\n"
              "[err: Null]\t[err: Div0]\t[err: Value]\t[err: Ref]\n"
              "[err: Name]\t[err: Num]\t[err: NA]\t\n\n");
    const std::string big = read_book("big.xls");
    EXPECT_TRUE(big.starts_with("# Big\n0\t\n1\t\n")) << big.substr(0, 100);
    EXPECT_TRUE(big.ends_with("\n2999\t\n\ttrue\n\t[err: NA]\n\n")) << big.substr(big.size() - 100);
    EXPECT_EQ(read_book("empty.xls"), "error: Spreadsheet contained no readable cells");
    EXPECT_NE(read_book("locked.xls").find(doc_extract::kEncryptedWorkbook), std::string::npos)
        << read_book("locked.xls");
}

// The built-in date and time formats of every locale, given by id alone, read as dates in each
// kind of workbook; a number format beside them stays a number.
TEST_F(Spreadsheets, BuiltInDateFormatsOfEveryLocale) {
    const fs::path package = fs::path(LUMORA_SOURCE_DIR) / "third_party" / "sheetjs";
    ASSERT_TRUE(fs::exists(package / "xlsx.mjs")) << "SheetJS is fetched by scripts/setup.sh";
    std::vector<std::string> ids = {"2", "45"};
    for (int id = 14; id <= 22; ++id)
        ids.push_back(std::to_string(id));
    for (int id = 27; id <= 36; ++id)
        ids.push_back(std::to_string(id));
    for (int id = 50; id <= 58; ++id)
        ids.push_back(std::to_string(id));
    for (int id = 71; id <= 81; ++id)
        ids.push_back(std::to_string(id));
    std::vector<std::string> argv = {
        "node", (fs::path(LUMORA_SOURCE_DIR) / "tests/support/write_date_workbooks.mjs").string(),
        package.string(), dir_.string()};
    argv.insert(argv.end(), ids.begin(), ids.end());
    const auto r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // SheetJS writes a code for the ids from 50: each moves to id + 200, which no cell uses, so
    // those cells name their format by id alone, as the locales' own writers do (Thai from 71).
    python(R"py(import sys, re, struct, zipfile
d = sys.argv[1]
def moved(i):
    return i + 200 if 50 <= i <= 58 or 71 <= i <= 81 else i
def rezip(name, member, patch):
    src = zipfile.ZipFile(d + '/' + name)
    items = [(info, src.read(info.filename)) for info in src.infolist()]
    src.close()
    with zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED) as out:
        for info, data in items:
            out.writestr(info, patch(data) if info.filename == member else data)
rezip('dates.xlsx', 'xl/styles.xml', lambda x: re.sub(
    rb'<numFmt numFmtId="(\d+)"',
    lambda m: b'<numFmt numFmtId="%d"' % moved(int(m.group(1))), x))
def brt_fmts(x):  # BrtFmt: type 0x2C, a one-byte size, the id, a wide string
    x = bytearray(x)
    for at in range(len(x) - 8):
        if x[at] == 0x2C and x[at + 1] < 0x80:
            (i, n) = struct.unpack_from('<HI', x, at + 2)
            if x[at + 1] == 6 + 2 * n:
                struct.pack_into('<H', x, at + 2, moved(i))
    return bytes(x)
rezip('dates.xlsb', 'xl/styles.bin', brt_fmts)
x = bytearray(open(d + '/dates.xls', 'rb').read())
for at in range(len(x) - 6):  # FORMAT: type 0x041E, its size, the id
    if x[at:at + 2] == b'\x1e\x04':
        (size, i) = struct.unpack_from('<HH', x, at + 2)
        if (50 <= i <= 58 or 71 <= i <= 81) and 0 < size < 300:
            struct.pack_into('<H', x, at + 4, moved(i))
open(d + '/dates.xls', 'wb').write(x)
)py");
    std::string want = "# Dates\n";
    for (const auto &id : ids)
        want += id + "\t" + (id == "2" ? "45000.5" : "2023-03-15T12:00:00") + "\n";
    for (const char *name : {"dates.xlsx", "dates.xlsb", "dates.xls"}) {
        const std::string got = read_book(name);
        EXPECT_EQ(got, want + "\n") << name;
    }
}

// Workbooks written by SheetJS, a writer independent of these readers: .xlsb with shared and
// with inline strings, .xlsx, and a small .xls kept in the compound file's mini stream, which
// FreeXL refuses and the workbook's own records are read for. Numbers in a date format read as
// dates in each.
TEST_F(Spreadsheets, BinaryWorkbooksFromAnotherWriter) {
    const fs::path package = fs::path(LUMORA_SOURCE_DIR) / "third_party" / "sheetjs";
    ASSERT_TRUE(fs::exists(package / "xlsx.mjs")) << "SheetJS is fetched by scripts/setup.sh";
    const auto r = test::run_process(
        {"node", (fs::path(LUMORA_SOURCE_DIR) / "tests/support/write_workbooks.mjs").string(),
         package.string(), dir_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto data = [](const char *first_date, const char *second_date) {
        return fmt::format("# Data\nname\tn\tok\twhen\nalpha\t1\ttrue\t{}\n"
                           "beta\t-2.5\tfalse\t{}\n"
                           "[err: Null]\t[err: Div0]\t[err: Value]\t[err: Ref]\n"
                           "[err: Name]\t[err: Num]\t[err: NA]\t1234567.125\n\n",
                           first_date, second_date);
    };
    const std::string more = "# Más\nalpha\t가나다\n\talpha\n\n";
    for (const char *name : {"book.xlsb", "inline.xlsb", "book.xlsx", "book.xls"})
        EXPECT_EQ(read_book(name), data("2023-03-15T12:00:00", "2023-03-15") + more) << name;
    // The same day numbers count from 1904-01-01 in a workbook on the 1904 system.
    EXPECT_EQ(read_book("1904.xlsx"), data("2027-03-16T12:00:00", "2027-03-16") + more);

    const std::string whole = test::read_file(dir_ / "book.xlsb");
    const std::string cut = read("cut.xlsb", whole.substr(0, whole.size() / 2));
    EXPECT_TRUE(cut.starts_with("error: Failed to open spreadsheet: ")) << cut;
    // A sheet's part that ends inside a record fails that sheet; the others are still read.
    python(R"(import sys, zipfile
d = sys.argv[1]
src = zipfile.ZipFile(d + '/book.xlsb')
with zipfile.ZipFile(d + '/short.xlsb', 'w', zipfile.ZIP_DEFLATED) as out:
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename == 'xl/worksheets/sheet1.bin':
            data = data[:len(data) // 2]
        out.writestr(info, data)
)");
    const std::string short_sheet = read_book("short.xlsb");
    EXPECT_TRUE(short_sheet.starts_with(
        "# Data\n[failed to read sheet: xl/worksheets/sheet1.bin: truncated record at offset "))
        << short_sheet;
    EXPECT_TRUE(short_sheet.ends_with("]\n\n" + more)) << short_sheet;
    // Whole records whose fields run past their length: a number cell of 6 bytes (column, then
    // half a style), and a text cell whose character count runs past the record's end.
    python(R"(import sys, struct, zipfile
d = sys.argv[1]
src = zipfile.ZipFile(d + '/book.xlsb')
members = [(i.filename, src.read(i.filename)) for i in src.infolist()]
for name, record in [('field.xlsb', bytes([0x05, 0x06]) + bytes(6)),
                     ('count.xlsb', bytes([0x06, 0x10]) + struct.pack('<III', 0, 0, 100) + b'a\0b\0')]:
    with zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED) as out:
        for member, data in members:
            out.writestr(member, record + data if member == 'xl/worksheets/sheet1.bin' else data)
)");
    for (const char *name : {"field.xlsb", "count.xlsb"})
        EXPECT_EQ(read_book(name),
                  "# Data\n[failed to read sheet: record shorter than its fields]\n\n" + more)
            << name;
}

} // namespace
} // namespace lumora::doc_extract
