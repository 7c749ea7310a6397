/*
 * Turns text into the ids, type ids and attention mask a transformer model takes, as a
 * tokenizer.json describes. from_json() reads the sections into one Impl and rejects settings it
 * cannot follow, so that they do not quietly change the ids. encode() cuts out the added tokens,
 * normalises and pre-tokenises the stretches between them, and lets the model append their ids. It
 * then truncates, applies the template and pads, in that order, because the length limit counts
 * the template's tokens. set_fallback_max_length() changes the Impl that encode() reads, so it
 * belongs before encoding starts.
 */
#include "search/text_embed/tokenizer.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "search/text_embed/tokenizer_parts.hpp"

namespace lumora::text_embed {

using namespace detail;

namespace {

// A token found by literal search and given its id directly, without passing through the model.
// lstrip and rstrip let it swallow the white space on that side.
struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool lstrip = false, rstrip = false;
};

// One piece of the output layout: the text's own ids when `sequence` is true, otherwise the fixed
// `ids`. Every id of the piece gets `type_id`.
struct TemplateItem {
    bool sequence = false;
    std::vector<std::int64_t> ids; // of a special token
    std::int64_t type_id = 0;
};

// `max_length` includes the template's special tokens. `left` drops ids from the front instead of
// the end. `only_second` is remembered so that encode() can refuse it, as it handles a single
// sequence.
struct Truncation {
    std::size_t max_length = 0;
    bool left = false;
    bool only_second = false;
};

// Without `fixed` the target is the longest text of the batch, which for one text is its own
// length. A `multiple` of 0 means no rounding.
struct Padding {
    std::optional<std::size_t> fixed;
    std::size_t multiple = 0;
    bool left = false;
    std::int64_t pad_id = 0, pad_type_id = 0;
};

// Absent and null both count as false; another type, such as the string "true", throws.
bool flag(const Json &node, const char *key) {
    auto it = node.find(key);
    if (it == node.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw Error(fmt::format("\"{}\" must be true or false", key));
    return it->get<bool>();
}

std::size_t count(const Json &node, const char *key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_number_unsigned())
        throw Error(fmt::format("\"{}\" must be a count", key));
    return it->get<std::size_t>();
}

std::int64_t token_id_of(const Json &value) {
    if (!value.is_number_integer())
        throw Error("token id is not an integer");
    return value.get<std::int64_t>();
}

// True means left. A missing direction counts as "Right", for truncation and padding alike.
bool read_direction(const Json &node) {
    const std::string d = node.value("direction", std::string("Right"));
    if (d != "Right" && d != "Left")
        unsupported("direction " + d);
    return d == "Left";
}

// With a single sequence, "LongestFirst" and "OnlyFirst" cut the same ids, so neither needs a
// flag. "stride" is accepted but not read: it concerns the overlap of overflow pieces, and
// encode() returns none.
Truncation read_truncation(const Json &node) {
    expect_keys(node, {"direction", "max_length", "strategy", "stride"});
    Truncation t;
    t.max_length = count(node, "max_length");
    t.left = read_direction(node);
    const std::string strategy = node.value("strategy", std::string("LongestFirst"));
    if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond")
        unsupported("truncation strategy " + strategy);
    t.only_second = strategy == "OnlySecond";
    return t;
}

Padding read_padding(const Json &node) {
    expect_keys(node, {"strategy", "direction", "pad_to_multiple_of", "pad_id", "pad_type_id",
                       "pad_token"});
    Padding p;
    // The file's value or the default, held in a temporary whose life this reference extends. The
    // accepted forms are "BatchLongest" and an object such as {"Fixed": 128}.
    const Json &strategy = node.contains("strategy") ? node["strategy"] : Json("BatchLongest");
    if (strategy.is_object() && strategy.size() == 1 && strategy.contains("Fixed"))
        p.fixed = count(strategy, "Fixed");
    else if (strategy != "BatchLongest")
        unsupported("padding strategy " + strategy.dump());
    p.left = read_direction(node);
    // contains() has to come first, because operator[] on a constant object must not be given an
    // absent key.
    if (node.contains("pad_to_multiple_of") && !node["pad_to_multiple_of"].is_null())
        p.multiple = count(node, "pad_to_multiple_of");
    if (node.contains("pad_id"))
        p.pad_id = token_id_of(node["pad_id"]);
    if (node.contains("pad_type_id"))
        p.pad_type_id = token_id_of(node["pad_type_id"]);
    return p;
}

// [token, id] as the BERT and RoBERTa processors write their special tokens.
std::vector<std::int64_t> pair_id(const Json &node, const char *key) {
    // The token's text is ignored: ["x", 7] gives the list {7}, ready to be a template item's ids.
    auto it = node.find(key);
    if (it == node.end() || !it->is_array() || it->size() != 2)
        throw Error(fmt::format("\"{}\" must be [token, id]", key));
    return {token_id_of((*it)[1])};
}

// No value means that encode() adds nothing around the text.
std::optional<std::vector<TemplateItem>> read_post_processor(const Json &node) {
    if (node.is_null())
        return std::nullopt;
    if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
        throw Error("post_processor without a type");
    const std::string type = node["type"].get<std::string>();
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        if (type == "BertProcessing")
            expect_keys(node, {"sep", "cls"});
        else // the two options only move character offsets, which are not used here
            expect_keys(node, {"sep", "cls", "trim_offsets", "add_prefix_space"});
        // Written as a template so that encode() has one path: with cls 1 and sep 2, the text ids
        // 5 6 become 1 5 6 2, all of type 0.
        return std::vector<TemplateItem>{
            {false, pair_id(node, "cls"), 0}, {true, {}, 0}, {false, pair_id(node, "sep"), 0}};
    }
    if (type != "TemplateProcessing")
        unsupported("post_processor " + type);
    // "pair" is accepted but not read, since it lays out two texts and encode() takes one.
    expect_keys(node, {"single", "pair", "special_tokens"});
    const Json &specials =
        node.contains("special_tokens") ? node["special_tokens"] : Json::object();
    if (!node.contains("single") || !node["single"].is_array())
        throw Error("TemplateProcessing without a single template");
    std::vector<TemplateItem> items;
    for (const auto &piece : node["single"]) {
        if (piece.is_object() && piece.contains("Sequence")) {
            const auto &seq = piece["Sequence"];
            // Any other sequence name would stand for a second text.
            if (seq.value("id", std::string()) != "A")
                throw Error("the single template may only hold the sequence A");
            items.push_back({true, {}, seq.value("type_id", std::int64_t{0})});
        } else if (piece.is_object() && piece.contains("SpecialToken")) {
            const auto &sp = piece["SpecialToken"];
            const std::string name = sp.value("id", std::string());
            // The piece only names the token; its ids, possibly several, come from
            // "special_tokens".
            if (!specials.contains(name) || !specials[name].contains("ids") ||
                !specials[name]["ids"].is_array())
                throw Error(fmt::format("special token {:?} is not defined", name));
            TemplateItem item{false, {}, sp.value("type_id", std::int64_t{0})};
            for (const auto &id : specials[name]["ids"])
                item.ids.push_back(token_id_of(id));
            items.push_back(std::move(item));
        } else {
            unsupported("template piece " + piece.dump());
        }
    }
    return items;
}

// Calls `emit(segment, id)` for the stretches of `text` between the added tokens (id absent) and
// for each added token found (segment empty), in order.
template <typename Emit>
void split_added(std::string_view text, const std::vector<AddedToken> &tokens, Emit emit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The leftmost match wins, and at the same place the longer one: in "x<a>" the token "<a>"
        // is taken before "<a". On a full tie the token listed first stays.
        std::size_t best = std::string_view::npos, best_len = 0;
        const AddedToken *hit = nullptr;
        for (const auto &t : tokens) {
            std::size_t at = text.find(t.content, pos);
            if (at != std::string_view::npos &&
                (at < best || (at == best && t.content.size() > best_len))) {
                best = at;
                best_len = t.content.size();
                hit = &t;
            }
        }
        if (!hit)
            break;
        // The match may grow to the left only as far as `pos`, so text already handed out is not
        // taken twice.
        std::size_t begin = best, end = best + best_len;
        // White space next to the token belongs to it, whole characters at a time.
        while (hit->lstrip && begin > pos) {
            std::size_t prev = begin - 1;
            // UTF-8 continuation bytes have the form 10xxxxxx; stepping over them reaches the
            // first byte of the character before the token.
            while (prev > pos && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80)
                --prev;
            std::size_t i = prev;
            if (!is_white(next_cp(text, i)))
                break;
            begin = prev;
        }
        while (hit->rstrip && end < text.size()) {
            // next_cp() moves `i` past the character it reads, so `end` advances by whole
            // characters.
            std::size_t i = end;
            if (!is_white(next_cp(text, i)))
                break;
            end = i;
        }
        // Adjacent tokens, or one at the very start, produce no empty stretch.
        if (begin > pos)
            emit(text.substr(pos, begin - pos), std::optional<std::int64_t>());
        emit(std::string_view(), std::optional(hit->id));
        pos = end;
    }
    if (pos < text.size())
        emit(text.substr(pos), std::optional<std::int64_t>());
}

} // namespace

struct Tokenizer::Impl {
    // Raw tokens are searched for in the text as given, the normalized ones afterwards in the
    // normalised stretches between them.
    std::vector<AddedToken> raw_added, normalized_added;
    Normalizer normalizer;
    PreTokenizer pre_tokenizer;
    std::unique_ptr<Model> model;
    std::optional<std::vector<TemplateItem>> post;
    std::optional<Truncation> truncation;
    // Read only when the file declares no truncation; 0 means no limit.
    std::size_t fallback_max = 0;
    std::optional<Padding> padding;
};

// Exceptions of the JSON library are turned into Error, so callers need to know one type. A
// failure at any point returns no tokenizer.
Tokenizer Tokenizer::from_json(std::string_view json_text) {
    Json root;
    try {
        root = Json::parse(json_text);
    } catch (const std::exception &e) {
        throw Error(e.what());
    }
    // "version" and "decoder" are allowed but not read: a decoder turns ids back into text, which
    // is not done here.
    expect_keys(root, {"version", "truncation", "padding", "added_tokens", "normalizer",
                       "pre_tokenizer", "model", "post_processor", "decoder"});
    auto impl = std::make_shared<Impl>();
    try {
        if (!root.contains("model"))
            throw Error("no model");
        // The one section that must be there. Those below may be absent or null, which leaves an
        // empty function or optional that encode() skips.
        impl->model = read_model(root["model"]);
        if (root.contains("normalizer") && !root["normalizer"].is_null())
            impl->normalizer = read_normalizer(root["normalizer"]);
        if (root.contains("pre_tokenizer") && !root["pre_tokenizer"].is_null())
            impl->pre_tokenizer = read_pre_tokenizer(root["pre_tokenizer"]);
        if (root.contains("post_processor"))
            impl->post = read_post_processor(root["post_processor"]);
        if (root.contains("truncation") && !root["truncation"].is_null())
            impl->truncation = read_truncation(root["truncation"]);
        if (root.contains("padding") && !root["padding"].is_null())
            impl->padding = read_padding(root["padding"]);
        if (root.contains("added_tokens")) {
            if (!root["added_tokens"].is_array())
                throw Error("added_tokens is not a list");
            for (const auto &t : root["added_tokens"]) {
                expect_keys(t, {"id", "content", "single_word", "lstrip", "rstrip", "normalized",
                                "special"});
                // split_added() also matches inside words, so a token that asks for whole words
                // cannot be honoured.
                if (flag(t, "single_word"))
                    unsupported("added token option single_word");
                // A missing "id" becomes null here, which token_id_of() rejects.
                AddedToken a{t.value("content", std::string()), token_id_of(t.value("id", Json())),
                             flag(t, "lstrip"), flag(t, "rstrip")};
                if (a.content.empty())
                    throw Error("added token without content");
                // The file's "normalized" defaults to true for tokens that are not special.
                const bool normalized =
                    t.contains("normalized") ? flag(t, "normalized") : !flag(t, "special");
                // These tokens are searched for in normalised text, so their content needs the
                // same treatment: with a lower-casing normaliser, "Foo" has to become "foo" to be
                // found.
                if (normalized && impl->normalizer)
                    impl->normalizer(a.content);
                (normalized ? impl->normalized_added : impl->raw_added).push_back(std::move(a));
            }
        }
    } catch (const nlohmann::json::exception &e) {
        throw Error(e.what());
    }
    return Tokenizer(std::move(impl));
}

bool Tokenizer::declares_truncation() const { return impl_->truncation.has_value(); }

// Has no effect on a file that declares its own truncation.
void Tokenizer::set_fallback_max_length(std::size_t max_length) {
    impl_->fallback_max = max_length;
}

Encoding Tokenizer::encode(std::string_view input) const {
    const Impl &t = *impl_;
    // Declared outside the branch because `input` may become a view of it and is used until the
    // end.
    std::string lossy;
    if (!utf8::is_valid(input)) {
        lossy = utf8::lossy(input);
        input = lossy;
    }
    std::vector<std::int64_t> ids;
    // True only until the first stretch or added token has been handled; it tells the
    // pre-tokenizer whether a segment opens the text.
    bool at_start = true;
    std::vector<std::string> pieces;
    split_added(input, t.raw_added, [&](std::string_view raw, std::optional<std::int64_t> id) {
        if (id) {
            ids.push_back(*id);
            at_start = false;
            return;
        }
        // A copy, since the normaliser rewrites its argument and `raw` is a view of the input.
        std::string text(raw);
        if (t.normalizer)
            t.normalizer(text);
        split_added(text, t.normalized_added,
                    [&](std::string_view seg, std::optional<std::int64_t> id2) {
                        if (id2) {
                            ids.push_back(*id2);
                        } else {
                            // The segment starts as a single piece; without a pre-tokenizer it
                            // reaches the model whole.
                            pieces.assign(1, std::string(seg));
                            if (t.pre_tokenizer)
                                t.pre_tokenizer(pieces, at_start);
                            for (const auto &p : pieces)
                                t.model->encode(p, ids);
                        }
                        at_start = false;
                    });
        at_start = false;
    });

    // Truncation counts the special tokens the post-processor adds.
    std::size_t added = 0;
    if (t.post)
        for (const auto &item : *t.post)
            added += item.ids.size();
    // The file's own truncation takes precedence over the fallback.
    std::optional<Truncation> cut = t.truncation;
    if (!cut && t.fallback_max > 0)
        cut = Truncation{t.fallback_max, false, false};
    if (cut) {
        if (cut->only_second)
            throw Error("Truncation error: Second sequence not provided");
        // Keeps the unsigned subtraction below from wrapping round, as it would with a limit of 1
        // and 2 special tokens.
        if (cut->max_length < added)
            throw Error("Truncation error: Specified max length is too low to respect the "
                        "various constraints");
        // A limit of 512 with 2 special tokens leaves room for 510 ids of the text. Cutting before
        // the template is applied keeps the special tokens whole.
        const std::size_t keep = cut->max_length - added;
        if (ids.size() > keep) {
            if (cut->left)
                ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
            else
                ids.resize(keep);
        }
    }

    Encoding e;
    if (t.post) {
        // Ids and type ids grow by the same amount for each piece, so the two lists stay parallel.
        for (const auto &item : *t.post) {
            const auto &part = item.sequence ? ids : item.ids;
            e.ids.insert(e.ids.end(), part.begin(), part.end());
            e.type_ids.insert(e.type_ids.end(), part.size(), item.type_id);
        }
    } else {
        e.ids = std::move(ids);
        e.type_ids.assign(e.ids.size(), 0);
    }
    // Set before padding, so that text and special tokens get 1 and the filler added below gets 0.
    e.attention_mask.assign(e.ids.size(), 1);

    if (t.padding) {
        const Padding &p = *t.padding;
        // Rounds up to the next multiple: 10 ids with a multiple of 8 give 10 + (8 - 2) = 16. An
        // encoding already longer than the target is left as it is, because padding never cuts.
        std::size_t target = p.fixed.value_or(e.ids.size());
        if (p.multiple > 0 && target % p.multiple != 0)
            target += p.multiple - target % p.multiple;
        if (e.ids.size() < target) {
            const std::size_t n = target - e.ids.size();
            // All three lists get the same number of entries on the same side, which keeps
            // position i of each about the same token.
            auto pad = [&](std::vector<std::int64_t> &v, std::int64_t value) {
                v.insert(p.left ? v.begin() : v.end(), n, value);
            };
            pad(e.ids, p.pad_id);
            pad(e.type_ids, p.pad_type_id);
            pad(e.attention_mask, 0);
        }
    }
    return e;
}

} // namespace lumora::text_embed
