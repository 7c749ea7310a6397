#include "coach/doc_extract/doc_extract.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <zlib.h>

#include "base/utf8.hpp"
#include "coach/doc_extract/internal.hpp"
#include "platform/secret_places.hpp"

namespace lumora::doc_extract {
namespace fs = std::filesystem;

namespace {

ReadError failure(std::string message) { return ReadError{std::move(message)}; }

std::string lower_extension(const fs::path &path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return {};
    std::string ext = name.substr(dot + 1);
    if (!utf8::is_valid(ext))
        return {};
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_plain_text_kind(std::string_view ext) {
    for (std::string_view kind :
         {"txt", "md", "markdown", "rst", "csv", "json", "xml", "html", "htm"})
        if (ext == kind)
            return true;
    return false;
}

ReadResult read_plain_text(const fs::path &path) {
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const Error &e) {
        return failure("Read error: " + e.message());
    }
    if (!utf8::is_valid(bytes))
        return failure("Read error: stream did not contain valid UTF-8");
    return bytes;
}

// ---- PDF ----------------------------------------------------------------------------------

// The bytes a zlib stream inflates to, taken from the document's budget as they come and not
// kept. A stream that is no valid zlib data ends the count where it breaks. Throws
// InflatedTooFar past the budget.
void count_inflated(std::string_view data, InflateBudget &budget) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return;
    struct End {
        z_stream &zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (!budget.take(sizeof buf - zs.avail_out))
            throw InflatedTooFar("The PDF's compressed data");
        if (rc != Z_OK || (zs.avail_out == sizeof buf && zs.avail_in == 0))
            return;
    }
}

void skip_end_of_line(std::string_view bytes, std::size_t &pos) {
    if (pos < bytes.size() && bytes[pos] == '\n') {
        ++pos;
    } else if (pos < bytes.size() && bytes[pos] == '\r') {
        ++pos;
        if (pos < bytes.size() && bytes[pos] == '\n')
            ++pos;
    }
}

// Poppler inflates streams as it reads them and has no bound of its own, so a small file could
// keep it busy for minutes on gigabytes of zeros. Before it sees the file, every stream whose
// dictionary (the 512 bytes before its "stream" keyword) names FlateDecode is inflated once
// here and counted against the document's budget.
void check_pdf_inflation(std::string_view bytes) {
    constexpr std::string_view kStream = "stream";
    constexpr std::string_view kEndStream = "endstream";
    InflateBudget budget;
    std::size_t search_from = 0;
    for (;;) {
        const auto keyword = bytes.find(kStream, search_from);
        if (keyword == std::string_view::npos)
            return;
        std::size_t data_start = keyword + kStream.size();
        skip_end_of_line(bytes, data_start);
        const auto data_end = bytes.find(kEndStream, data_start);
        if (data_end == std::string_view::npos)
            return;
        search_from = data_end + kEndStream.size();
        const std::size_t window_start = keyword > 512 ? keyword - 512 : 0;
        if (bytes.substr(window_start, keyword - window_start).find("FlateDecode") !=
            std::string_view::npos)
            count_inflated(bytes.substr(data_start, data_end - data_start), budget);
    }
}

// Poppler reports damage it works around on standard error; the reader's answer is the text,
// or the error the caller is given.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr);
    });
}

// Latin ligature characters (U+FB00..U+FB06) as the letters they join, for fonts whose
// character map names the ligature itself.
std::string unfold_ligatures(std::string text) {
    static const std::pair<std::string_view, std::string_view> kLigatures[] = {
        {"\xEF\xAC\x80", "ff"},  {"\xEF\xAC\x81", "fi"},  {"\xEF\xAC\x82", "fl"},
        {"\xEF\xAC\x83", "ffi"}, {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"},
        {"\xEF\xAC\x86", "st"}};
    if (text.find("\xEF\xAC") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text.compare(i, 2, "\xEF\xAC") == 0)
            for (const auto &[lig, letters] : kLigatures)
                if (text.compare(i, lig.size(), lig) == 0) {
                    out += letters;
                    i += lig.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// At most this many threads read one document.
constexpr int kPdfReaders = 2;

// The text of pages [first, last) of a document of its own (a poppler document is not to be shared
// between threads; its bytes are, as poppler reads them in place).
std::string pdf_pages_text(const std::string &bytes, int first, int last) {
    const std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    std::string text;
    if (!doc)
        return text;
    for (int i = first; i < last; ++i) {
        const std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            continue;
        const poppler::byte_array page_text =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.append(page_text.data(), page_text.size());
    }
    return text;
}

// The text of every page in reading order, as pdftotext gives it: lines end with LF and each
// page with a form feed. A long document is read in a few runs of pages side by side: the layout
// analysis of each page is most of the time, and pages are independent.
std::string pdf_text(const std::string &bytes) {
    quiet_poppler();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw Error("file too large");
    int pages = 0;
    {
        const std::unique_ptr<poppler::document> doc(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        if (!doc)
            throw Error("not a PDF document, or damaged beyond repair");
        if (doc->is_locked())
            return {}; // a password is needed to read it: the "encrypted" answer
        pages = doc->pages();
    }
    constexpr int kPagesPerRun = 8;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int runs = std::clamp(pages / kPagesPerRun, 1, std::min(kPdfReaders, cores));
    std::vector<std::string> parts(static_cast<std::size_t>(runs));
    std::vector<std::exception_ptr> failures(parts.size());
    {
        std::vector<std::jthread> readers;
        for (int r = 1; r < runs; ++r)
            readers.emplace_back([&, r] {
                try {
                    parts[static_cast<std::size_t>(r)] =
                        pdf_pages_text(bytes, pages * r / runs, pages * (r + 1) / runs);
                } catch (...) {
                    failures[static_cast<std::size_t>(r)] = std::current_exception();
                }
            });
        parts[0] = pdf_pages_text(bytes, 0, pages / runs);
    }
    for (const auto &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    std::string text = std::move(parts[0]);
    for (std::size_t r = 1; r < parts.size(); ++r)
        text += parts[r];
    return unfold_ligatures(std::move(text));
}

// ---- DOCX ---------------------------------------------------------------------------------

// Text as written in the XML with its five named entities and numeric character references
// resolved; anything else after "&" stays as written.
void append_xml_text(std::string &out, std::string_view text) {
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::string_view rest = text.substr(i + 1);
        bool done = false;
        for (const auto &[name, c] : kNamed)
            if (rest.starts_with(name)) {
                out += c;
                i += name.size();
                done = true;
                break;
            }
        const auto semi = rest.find(';');
        if (!done && rest.starts_with('#') && semi != std::string_view::npos && semi <= 9) {
            const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
            const std::string_view digits = rest.substr(hex ? 2 : 1, semi - (hex ? 2 : 1));
            std::uint32_t cp = 0;
            const auto res =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (!digits.empty() && res.ec == std::errc() &&
                res.ptr == digits.data() + digits.size() && cp > 0 && cp <= 0x10FFFF &&
                (cp < 0xD800 || cp > 0xDFFF)) {
                utf8::append(out, cp);
                i += semi + 1;
                done = true;
            }
        }
        if (!done)
            out += '&';
    }
}

// A tag's name: the text up to the first space or "/".
std::string_view tag_name(std::string_view tag) {
    return tag.substr(0, tag.find_first_of(" \t\r\n/"));
}

void apply_docx_tag(std::string_view tag, bool &in_run_text, std::string &out) {
    tag = utf8::trim(tag);
    const std::string_view name = tag_name(tag);
    if (name == "w:t" && !tag.ends_with('/')) {
        in_run_text = true;
    } else if (tag == "/w:t") {
        in_run_text = false;
    } else if (tag == "/w:p") {
        out += '\n';
    } else if (name == "w:br" || name == "w:cr") {
        out += '\n';
    } else if (tag == "w:tab/" || tag == "w:tab /") {
        // A tab in a run has no attributes; the tab stops of a paragraph's settings have them.
        out += '\t';
    }
}

// Run text joins as written: word processors split runs anywhere (a change of format, a
// spelling mark), also inside words, and keep the spaces between words in the runs themselves.
std::string docx_text(std::string_view xml) {
    std::string out;
    std::string tag;
    std::size_t text_start = 0;
    bool in_tag = false;
    bool in_run_text = false;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '<') {
            if (!in_tag && in_run_text)
                append_xml_text(out, xml.substr(text_start, i - text_start));
            tag.clear();
            in_tag = true;
        } else if (c == '>' && in_tag) {
            in_tag = false;
            apply_docx_tag(tag, in_run_text, out);
            text_start = i + 1;
        } else if (in_tag) {
            tag += c;
        }
    }
    // Tidy: non-blank lines as they are, each run of blank lines as one line break.
    std::string tidy;
    bool last_blank = false;
    for (std::string_view line : utf8::lines(out)) {
        if (utf8::trim(line).empty()) {
            if (!last_blank)
                tidy += '\n';
            last_blank = true;
        } else {
            tidy += line;
            tidy += '\n';
            last_blank = false;
        }
    }
    return std::string(utf8::trim(tidy));
}

// The first `count` code points of valid UTF-8 `text`, or none when it has no more than that.
std::optional<std::string_view> cut_to_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == count)
            return text.substr(0, i);
        ++seen;
    }
    return std::nullopt;
}

} // namespace

ReadResult read_document_text_inner(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return failure("Cannot stat file: " + std::system_category().message(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxFileBytes)
        return failure(fmt::format("File too large ({} MB, max 10 MB)", size / 1'048'576));
    const std::string ext = lower_extension(path);
    if (ext == "pdf")
        return extract_pdf(path);
    if (ext == "docx")
        return extract_docx(path);
    if (ext == "xlsx" || ext == "xls" || ext == "xlsb" || ext == "ods")
        return extract_spreadsheet(path);
    if (is_plain_text_kind(ext))
        return read_plain_text(path);
    return failure(
        fmt::format("Unsupported file type: .{}. Supported: pdf, docx, xlsx, xls, txt, md", ext));
}

ReadResult extract_pdf(const fs::path &path) {
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const Error &e) {
        return failure("Failed to read PDF: " + e.message());
    }
    std::string text;
    try {
        check_pdf_inflation(bytes);
        text = pdf_text(bytes);
    } catch (const Error &e) {
        return failure("Failed to read PDF: " + e.message());
    }
    if (utf8::trim(text).empty())
        return failure("No readable text found in PDF (may be scanned or encrypted)");
    return text;
}

ReadResult extract_docx(const fs::path &path) {
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const Error &e) {
        return failure("Open failed: " + e.message());
    }
    std::optional<ZipArchive> zip;
    try {
        zip.emplace(std::move(bytes));
    } catch (const Error &e) {
        return failure("Not a valid DOCX (zip): " + e.message());
    }
    InflateBudget budget;
    std::optional<std::string> xml;
    try {
        xml = zip->read("word/document.xml", budget);
    } catch (const Error &e) {
        return failure("Read XML error: " + e.message());
    }
    if (!xml)
        return failure("word/document.xml not found in DOCX");
    if (!utf8::is_valid(*xml))
        return failure("Read XML error: stream did not contain valid UTF-8");
    return docx_text(*xml);
}

std::string expand_file_attachment(std::string_view content) {
    if (!content.starts_with(kAttachmentPrefix))
        return std::string(content);
    const std::string_view rest = content.substr(kAttachmentPrefix.size());
    const auto newline = rest.find('\n');
    std::string_view first = rest.substr(0, newline);
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    const std::string path_text = utf8::lossy(first);
    const std::string path(utf8::trim(path_text));
    const std::string words_text =
        newline == std::string_view::npos ? std::string() : utf8::lossy(rest.substr(newline + 1));
    const std::string_view words = utf8::trim(words_text);

    // The learner's own message names the file, but the name may have come from anywhere (a
    // page, a chat): a place that holds secrets or runs at start is not read into the turn, as
    // the file tools do not read it unasked.
    const ReadResult read =
        secret_places::containing(path)
            ? ReadResult{ReadError{"This file lies among the places that hold keys and "
                                   "passwords or run at start, so it is not read. Copy what you "
                                   "mean to share into another file and attach that."}}
            : read_document_text_inner(path);
    std::string body;
    if (const auto *err = std::get_if<ReadError>(&read)) {
        body = fmt::format("[파일 읽기 실패: {}]", err->message);
    } else {
        body = utf8::lossy(std::get<std::string>(read));
        if (auto cut = cut_to_chars(body, kMaxAttachmentChars))
            body = fmt::format("{}\n\n[파일 내용이 잘렸습니다 — {}자 초과]", *cut,
                               kMaxAttachmentChars);
    }
    if (words.empty())
        return fmt::format("다음 파일을 분석해줘:\n\n---\n{}\n---", body);
    return fmt::format("{}\n\n파일 내용:\n\n---\n{}\n---", words, body);
}

} // namespace lumora::doc_extract
