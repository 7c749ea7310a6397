/*
 * Fetches a web address hop by hop and turns the body into UTF-8. web_get sends one request per
 * pass of its loop, and the redirect policy decides whether another pass follows. Its WebResponse
 * can then go to body_text, which takes the label from declared_charset and hands it to
 * decode_text. That converts through iconv, or falls back to a lossy UTF-8 reading.
 */
#include "coach/web_client.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <iconv.h>

#include "base/utf8.hpp"

namespace lumora::llm {

namespace {

using Clock = std::chrono::steady_clock;

// Other 3xx statuses, such as 304, go back to the caller as the answer even if they carry a
// Location.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using utf8::ascii_lower;

// Labels browsers read as windows-1252, whose printable 0x80-0x9F pages really mean.
bool is_latin1_label(const std::string &label) {
    // The comparison is exact, so the label must already be in lower case, as declared_charset
    // returns it.
    static const char *kLabels[] = {"iso-8859-1", "iso8859-1",   "iso88591",  "iso_8859-1",
                                    "latin1",     "l1",          "cp1252",    "windows-1252",
                                    "x-cp1252",   "us-ascii",    "ascii",     "cp819",
                                    "ibm819",     "csisolatin1", "iso-ir-100"};
    return std::any_of(std::begin(kLabels), std::end(kLabels),
                       [&](const char *l) { return label == l; });
}

// Owns both the conversion handle and the heap cell holding it; the handle has to be closed before
// its cell is freed.
struct IconvCloser {
    void operator()(iconv_t *cd) const {
        iconv_close(*cd);
        delete cd;
    }
};

std::optional<std::string> iconv_decode(std::string_view bytes, const std::string &from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    // iconv_open reports an unknown character set with this value, not with null; the caller then
    // reads the bytes as UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::unique_ptr<iconv_t, IconvCloser> guard(new iconv_t(cd));
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char *in = const_cast<char *>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[16384];
    while (in_left > 0) {
        char *dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Appended before the result is checked, because iconv may have converted part of the
        // input before it stopped.
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1))
            continue;
        // The output buffer is full; `in` and `in_left` have already advanced, so the next pass
        // resumes where this one stopped.
        if (errno == E2BIG)
            continue;
        // An undecodable byte (EILSEQ) or a sequence cut off at the end (EINVAL).
        out += "\xEF\xBF\xBD";
        // Stepping over one byte guarantees progress. A two-byte character cut after its first
        // byte yields one U+FFFD and ends the loop.
        ++in;
        --in_left;
        // Returns the converter to its initial shift state, so the bad byte does not affect how
        // the following bytes are read.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

WebResponse web_get(const FetchUrl &url, const WebGet &settings) {
    // Fixed once for the whole chain: with a 20 s limit, a first hop of 15 s leaves at most 5 s
    // for the next.
    const auto deadline = Clock::now() + settings.timeout;
    std::vector<std::string> visited{url.text};
    FetchUrl current = url;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw http::TransportError("operation timed out", true);
        http::Request request;
        request.url = current.text;
        request.user_agent = std::string(kWebUserAgent);
        request.timeouts.total = left;
        request.timeouts.connect = std::min<std::chrono::milliseconds>(left, kWebTimeout);
        request.max_body_bytes = settings.max_body_bytes;
        request.keep_going = settings.keep_going;
        // Set up anew on each pass, because a redirect may lead to another host, whose addresses
        // differ from those of the first.
        if (settings.guarded) {
            request.pinned_addresses = pinned_addresses(current);
            request.allow_connect = allows_connection;
        }
        http::Response answer = http::perform(request);
        const auto location = answer.header("Location");
        if (is_redirect(answer.status) && location && settings.redirects) {
            // A relative Location resolves against the current hop, not the first address. One
            // that does not resolve leaves the redirect itself as the answer, as does a decision
            // that neither fails nor follows.
            if (auto target = resolve_reference(current.text, *location)) {
                auto decision = settings.redirects(*target, visited);
                if (auto *fail = std::get_if<RedirectFail>(&decision))
                    throw http::TransportError(fail->error, false);
                if (auto *follow = std::get_if<RedirectFollow>(&decision)) {
                    // The move comes first, so that `visited` records the new target and the
                    // policy sees the full chain at the next redirect.
                    current = std::move(follow->target);
                    visited.push_back(current.text);
                    continue;
                }
            }
        }
        return {answer.status, std::move(answer.headers), std::move(answer.body), current.text};
    }
}

std::optional<std::string> declared_charset(std::string_view content_type) {
    const std::string lowered = ascii_lower(content_type);
    std::size_t at = 0;
    while ((at = lowered.find("charset", at)) != std::string::npos) {
        std::size_t p = at + 7;
        // Moves the search past this match before anything is tested, so each `continue` looks
        // further on. In "x-charset-note; charset=utf-8" the first match is followed by "-", and
        // the second supplies the value.
        at = p;
        while (p < lowered.size() && (lowered[p] == ' ' || lowered[p] == '\t'))
            ++p;
        if (p >= lowered.size() || lowered[p] != '=')
            continue;
        ++p;
        while (p < lowered.size() && (lowered[p] == ' ' || lowered[p] == '\t'))
            ++p;
        std::string value;
        // A quoted value runs to the same quote character, or to the end of the text if it is not
        // closed. An empty value, as in "charset=;", sends the loop on to look for another.
        if (p < lowered.size() && (lowered[p] == '"' || lowered[p] == '\'')) {
            const char quote = lowered[p++];
            const auto end = lowered.find(quote, p);
            value = lowered.substr(p, end == std::string::npos ? std::string::npos : end - p);
        } else {
            const auto end = lowered.find_first_of("; \t", p);
            value = lowered.substr(p, end == std::string::npos ? std::string::npos : end - p);
        }
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string> &charset) {
    // Expects a lower-case label. UTF-8 skips iconv and goes straight to the lossy reading, which
    // also serves when iconv cannot open the named set.
    if (charset && *charset != "utf-8" && *charset != "utf8") {
        const std::string from = is_latin1_label(*charset) ? "WINDOWS-1252" : *charset;
        if (auto text = iconv_decode(bytes, from))
            return std::move(*text);
    }
    return utf8::lossy(bytes);
}

std::string body_text(const WebResponse &response) {
    // Names are lowered before comparing, so any capitalisation matches; if the header is
    // repeated, the first one counts.
    const auto type =
        std::find_if(response.headers.begin(), response.headers.end(),
                     [](const auto &h) { return ascii_lower(h.first) == "content-type"; });
    return decode_text(response.body, type == response.headers.end()
                                          ? std::nullopt
                                          : declared_charset(type->second));
}

} // namespace lumora::llm
