#pragma once
// Attached documents as plain text for the coach: PDF (through poppler, as pdftotext reads it),
// Word (.docx), spreadsheets and plain-text files. Documents come from
// outside and are read as hostile: regular files only, at most 10 MiB on disk, and at most
// kMaxInflatedBytes of decompressed data per document, so a small crafted file cannot inflate to
// gigabytes. Everything is synchronous and blocks the calling thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumora::doc_extract {

// The largest file read (the limit itself is allowed).
inline constexpr std::uint64_t kMaxFileBytes = 10'485'760;
// What all the compressed streams or archive members of one document may inflate to, together.
inline constexpr std::uint64_t kMaxInflatedBytes = 64ull << 20;
// The expansion of an attachment keeps this many characters of the document's text.
inline constexpr std::size_t kMaxAttachmentChars = 20'000;
inline constexpr std::string_view kAttachmentPrefix = "File attached: ";
// The refusal of a legacy .xls workbook saved with a password.
inline constexpr const char *kEncryptedWorkbook =
    "the workbook is encrypted with a password: save it without one to read it";

// Why a document could not be read, as the coach is told.
struct ReadError {
    std::string message;
    bool operator==(const ReadError &) const = default;
};

// The document's text, or why it could not be read.
using ReadResult = std::variant<std::string, ReadError>;

// The dispatcher: the file's size, then its extension (ASCII lower-cased) picks the reader.
ReadResult read_document_text_inner(const std::filesystem::path &path);

ReadResult extract_pdf(const std::filesystem::path &path);
ReadResult extract_docx(const std::filesystem::path &path);
ReadResult extract_spreadsheet(const std::filesystem::path &path);

// A chat message "File attached: {path}" (optionally followed by the learner's words on later
// lines) replaced by the words, the document's text (or why it could not be read) and a short
// instruction; any other message comes back unchanged. Never fails.
std::string expand_file_attachment(std::string_view content);

} // namespace lumora::doc_extract
