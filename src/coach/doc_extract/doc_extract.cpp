#include "coach/doc_extract/doc_extract.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>
#include <zlib.h>

#include "base/utf8.hpp"
#include "coach/doc_extract/internal.hpp"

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

// Inflates a zlib stream under the document's budget; none when the data is no valid stream
// (such a stream is skipped). Throws InflatedTooFar past the budget.
std::optional<std::string> inflate_zlib(std::string_view data, InflateBudget &budget) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return std::nullopt;
    struct End {
        z_stream &zs;
        ~End() { inflateEnd(&zs); }
    } end{zs};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = sizeof buf - zs.avail_out;
        if (!budget.take(produced))
            throw InflatedTooFar("The PDF's compressed data");
        out.append(buf, produced);
        if (rc == Z_STREAM_END)
            return out;
        if (rc != Z_OK)
            return std::nullopt; // damaged data, or input that ends before the stream does
        if (produced == 0 && zs.avail_in == 0)
            return std::nullopt;
    }
}

void append_with_space(std::string &block, const std::string &piece) {
    if (!block.empty() && block.back() != '\n')
        block += ' ';
    block += piece;
}

// The strings of a TJ array, joined; numbers between them are spacing and give nothing.
std::string tj_array_text(std::string_view line) {
    const auto open = line.find('[');
    const auto close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    const std::string_view inner = line.substr(open + 1, close - open - 1);
    std::string run;
    std::size_t i = 0;
    while (i < inner.size()) {
        if (inner[i] != '(') {
            ++i;
            continue;
        }
        auto piece = extract_paren_string(inner.substr(i));
        if (!piece) {
            ++i;
            continue;
        }
        run += *piece;
        // Continue after the ")" that balances this "(", escapes not considered.
        int depth = 0;
        std::size_t j = i;
        for (; j < inner.size(); ++j) {
            if (inner[j] == '(')
                ++depth;
            else if (inner[j] == ')' && --depth == 0)
                break;
        }
        if (j >= inner.size())
            break;
        i = j + 1;
    }
    return run;
}

// The text a content stream shows, from its text objects.
std::string stream_text_block(std::string_view text) {
    std::string block;
    bool in_text = false;
    for (std::string_view raw : utf8::lines(text)) {
        const std::string_view line = utf8::trim(raw);
        if (line == "BT") {
            in_text = true;
            continue;
        }
        if (line == "ET") {
            in_text = false;
            continue;
        }
        if (!in_text)
            continue;
        if (line.ends_with("Tj")) {
            if (auto s = extract_paren_string(line))
                append_with_space(block, *s);
        } else if (line.ends_with("TJ")) {
            std::string run = tj_array_text(line);
            if (!run.empty())
                append_with_space(block, run);
        } else if ((line.ends_with('"') && line.find('(') != std::string_view::npos) ||
                   line.ends_with('\'')) {
            if (auto s = extract_paren_string(line)) {
                if (!block.empty())
                    block += '\n';
                block += *s;
            }
        }
    }
    return block;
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

std::string pdf_text(std::string_view bytes) {
    constexpr std::string_view kStream = "stream";
    constexpr std::string_view kEndStream = "endstream";
    InflateBudget budget;
    std::string result;
    if (bytes.size() <= 5)
        return result;
    std::size_t search_from = 0;
    for (;;) {
        const auto keyword = bytes.find(kStream, search_from);
        if (keyword == std::string_view::npos)
            break;
        std::size_t data_start = keyword + kStream.size();
        skip_end_of_line(bytes, data_start);
        if (bytes.size() - data_start < 9)
            break;
        const auto data_end = bytes.find(kEndStream, data_start);
        if (data_end == std::string_view::npos)
            break;
        const std::string_view data = bytes.substr(data_start, data_end - data_start);
        const std::size_t window_start = keyword > 512 ? keyword - 512 : 0;
        const bool flate = bytes.substr(window_start, keyword - window_start).find("FlateDecode") !=
                           std::string_view::npos;
        search_from = data_end + kEndStream.size();

        std::optional<std::string> inflated;
        if (flate) {
            inflated = inflate_zlib(data, budget);
            if (!inflated)
                continue;
        }
        const std::string_view raw = inflated ? std::string_view(*inflated) : data;
        std::string block;
        if (utf8::is_valid(raw)) {
            block = stream_text_block(raw);
        } else {
            block = stream_text_block(utf8::lossy(raw));
        }
        if (block.empty())
            continue;
        if (!result.empty())
            result += '\n';
        result += block;
    }
    return result;
}

// ---- DOCX ---------------------------------------------------------------------------------

void apply_docx_tag(std::string_view tag, bool &in_run_text, std::string &out) {
    tag = utf8::trim(tag);
    if (tag == "w:t" || tag.starts_with("w:t ")) {
        in_run_text = true;
    } else if (tag == "/w:t") {
        out += ' ';
        in_run_text = false;
    } else if (tag == "/w:p") {
        out += '\n';
    }
}

std::string docx_text(std::string_view xml) {
    std::string out;
    std::string tag;
    bool in_tag = false;
    bool in_run_text = false;
    for (char c : xml) {
        if (c == '<') {
            tag.clear();
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
            apply_docx_tag(tag, in_run_text, out);
        } else if (in_tag) {
            tag += c;
        } else if (in_run_text) {
            out += c;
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

std::optional<std::string> extract_paren_string(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::string out;
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(') {
            if (depth > 0)
                out += c;
            ++depth;
        } else if (c == ')') {
            if (depth == 1)
                return out;
            out += c;
            --depth;
        } else if (c == '\\') {
            if (i + 1 >= text.size())
                return std::nullopt;
            const char next = text[++i];
            switch (next) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                if (next >= '0' && next <= '7') {
                    unsigned value = static_cast<unsigned>(next - '0');
                    for (int k = 1;
                         k < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
                         ++k)
                        value = value * 8 + static_cast<unsigned>(text[++i] - '0');
                    utf8::append(out, value);
                } else {
                    // "(", ")", backslash and any other escaped byte stand for themselves.
                    out += next;
                }
            }
        } else {
            // Bytes beyond ASCII belong to characters decoded before the scan; they are kept
            // whole, so a string written in UTF-8 reads as written.
            out += c;
        }
    }
    return std::nullopt;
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
        text = pdf_text(bytes);
    } catch (const InflatedTooFar &e) {
        return failure("Failed to read PDF: " + e.message());
    }
    if (text.empty())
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

    const ReadResult read = read_document_text_inner(path);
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
