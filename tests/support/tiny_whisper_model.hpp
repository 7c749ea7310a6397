#pragma once
// A whisper model file in whisper.cpp's ggml format with tiny dimensions and random weights (a
// fixed seed), so the real program and libwhisper can run end to end in a fraction of a second.
// Its text is meaningless: tests assert on the shape of what comes out, never on the words.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace lumora::test {

struct TinyWhisperDims {
    std::int32_t n_vocab = 51865; // multilingual: every language token exists
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_state = 32;
    std::int32_t n_head = 2;
    std::int32_t n_layer = 1;
    std::int32_t n_text_ctx = 16; // at most 4 tokens a window: a random model never stops by itself
    std::int32_t n_mels = 80;
};

inline void write_tiny_whisper_model(const std::filesystem::path &path, std::uint32_t seed = 7,
                                     const TinyWhisperDims &d = {}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto i32 = [&](std::int32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    auto bytes = [&](const std::string &s) { out.write(s.data(), std::streamsize(s.size())); };
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.2f);
    std::vector<float> buf;

    i32(0x67676d6c); // "ggml"
    for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_state, d.n_head, d.n_layer, d.n_text_ctx,
                           d.n_state, d.n_head, d.n_layer, d.n_mels})
        i32(v);
    i32(1); // weight matrices and convolutions in 16-bit floats (the convolution needs them)

    // Mel filters: 80 x 201 small positive weights.
    i32(d.n_mels);
    i32(201);
    buf.assign(std::size_t(d.n_mels) * 201, 0.0f);
    for (float &v : buf)
        v = std::uniform_real_distribution<float>(0.0f, 0.01f)(rng);
    out.write(reinterpret_cast<const char *>(buf.data()), std::streamsize(buf.size() * 4));

    // The text tokens; whisper.cpp names the special ones itself.
    const std::int32_t n_text_tokens = 50257;
    i32(n_text_tokens);
    for (std::int32_t i = 0; i < n_text_tokens; ++i) {
        // A lone space is looked up by name when blanks are suppressed.
        std::string word = i == 220 ? " " : " w" + std::to_string(i % 997);
        i32(std::int32_t(word.size()));
        bytes(word);
    }

    // Half precision for the matrices, as whisper.cpp's converter writes them.
    auto half = [](float f) {
        std::uint32_t x;
        std::memcpy(&x, &f, 4);
        const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
        const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
        if (exp <= 0)
            return sign; // tiny values become zero
        if (exp >= 31)
            return static_cast<std::uint16_t>(sign | 0x7bff);
        return static_cast<std::uint16_t>(sign | (exp << 10) | ((x >> 13) & 0x3ff));
    };
    // Rows to set after the random fill: (first element, values).
    std::vector<std::pair<std::size_t, std::vector<float>>> rows;
    auto tensor = [&](const std::string &name, std::vector<std::int32_t> ne, bool f16 = false,
                      float fill = 0.0f, bool random = true) {
        i32(std::int32_t(ne.size()));
        i32(std::int32_t(name.size()));
        i32(f16 ? 1 : 0);
        std::size_t n = 1;
        for (std::int32_t e : ne) {
            i32(e);
            n *= std::size_t(e);
        }
        bytes(name);
        buf.resize(n);
        for (float &v : buf)
            v = random ? normal(rng) : fill;
        for (const auto &[at, values] : rows)
            std::copy(values.begin(), values.end(), buf.begin() + std::ptrdiff_t(at));
        rows.clear();
        if (!f16) {
            out.write(reinterpret_cast<const char *>(buf.data()), std::streamsize(n * 4));
            return;
        }
        std::vector<std::uint16_t> h(n);
        for (std::size_t i = 0; i < n; ++i)
            h[i] = half(buf[i]);
        out.write(reinterpret_cast<const char *>(h.data()), std::streamsize(n * 2));
    };
    const std::int32_t s = d.n_state;
    auto norm = [&](const std::string &prefix) {
        tensor(prefix + ".weight", {s}, false, 1.0f, false);
        tensor(prefix + ".bias", {s}, false, 0.0f, false);
    };
    auto attention = [&](const std::string &p) {
        tensor(p + ".query.weight", {s, s}, true);
        tensor(p + ".query.bias", {s});
        tensor(p + ".key.weight", {s, s}, true);
        tensor(p + ".value.weight", {s, s}, true);
        tensor(p + ".value.bias", {s});
        tensor(p + ".out.weight", {s, s}, true);
        tensor(p + ".out.bias", {s});
    };
    auto mlp = [&](const std::string &p) {
        norm(p + ".mlp_ln");
        tensor(p + ".mlp.0.weight", {s, 4 * s}, true);
        tensor(p + ".mlp.0.bias", {4 * s});
        tensor(p + ".mlp.2.weight", {4 * s, s}, true);
        tensor(p + ".mlp.2.bias", {s});
    };

    tensor("encoder.positional_embedding", {s, d.n_audio_ctx});
    tensor("encoder.conv1.weight", {3, d.n_mels, s}, true);
    tensor("encoder.conv1.bias", {1, s});
    tensor("encoder.conv2.weight", {3, s, s}, true);
    tensor("encoder.conv2.bias", {1, s});
    norm("encoder.ln_post");
    for (std::int32_t l = 0; l < d.n_layer; ++l) {
        const std::string p = "encoder.blocks." + std::to_string(l);
        mlp(p);
        norm(p + ".attn_ln");
        attention(p + ".attn");
    }
    tensor("decoder.positional_embedding", {s, d.n_text_ctx});
    // The decoder's last norm answers one fixed vector b whatever it is given, so the logits are
    // the same at every step: random text tokens around a clear favourite, then a timestamp past
    // the end of the audio, then the end of text. Each 30-second window decodes as "<|t|> w
    // <|late|>" in one confident pass, with no temperature fallback and no repetition loop.
    const float unit = 1.0f / std::sqrt(float(s));
    const float b = 50.0f * unit; // random rows give logits of spread 10
    const std::size_t eot = 50257, late = 50364 + 1400;
    rows.push_back({eot * std::size_t(s), std::vector<float>(std::size_t(s), 10.0f * unit)});
    rows.push_back({late * std::size_t(s), std::vector<float>(std::size_t(s), 20.0f * unit)});
    tensor("decoder.token_embedding.weight", {s, d.n_vocab}, true);
    tensor("decoder.ln.weight", {s}, false, 0.0f, false);
    tensor("decoder.ln.bias", {s}, false, b, false);
    for (std::int32_t l = 0; l < d.n_layer; ++l) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        mlp(p);
        norm(p + ".attn_ln");
        attention(p + ".attn");
        norm(p + ".cross_attn_ln");
        attention(p + ".cross_attn");
    }
}

} // namespace lumora::test
