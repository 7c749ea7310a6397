/*
 * Turns English text into speech samples with an ONNX model. Text goes to an espeak-ng child
 * process, its phonemes become token ids, and the model runs on those ids with a style row and a
 * speed. Around that path stand the search for the model, voice pack and espeak-ng, and a splitter
 * that cuts text into sentences. The espeak-ng data folder is the one process-wide setting and has
 * to be set before the first synthesis that should use it.
 */
#include "voice/kokoro/kokoro.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

#include <onnxruntime_cxx_api.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/status.hpp"
#include "speech/onnx_runtime.hpp"

namespace lumora::kokoro {
namespace fs = std::filesystem;
namespace {

// One token: the id the model takes as input and the code point it stands for.
struct VocabEntry {
    std::int64_t id;
    char32_t symbol;
};
// The ids have gaps (6 is followed by 9), so each is stored beside its symbol and not taken from
// its position. The size must match the rows: too few would leave zero-filled entries at the end
// that vocab() would add as well.
constexpr std::array<VocabEntry, 115> kVocab{{
    {0, 0x24},     {1, 0x3B},    {2, 0x3A},     {3, 0x2C},     {4, 0x2E},     {5, 0x21},
    {6, 0x3F},     {9, 0x2014},  {10, 0x2026},  {11, 0x22},    {12, 0x28},    {13, 0x29},
    {14, 0x201C},  {15, 0x201D}, {16, 0x20},    {17, 0x303},   {18, 0x2A3},   {19, 0x2A5},
    {20, 0x2A6},   {21, 0x2A8},  {22, 0x1D5D},  {23, 0xAB67},  {24, 0x41},    {25, 0x49},
    {31, 0x4F},    {33, 0x51},   {35, 0x53},    {36, 0x54},    {39, 0x57},    {41, 0x59},
    {42, 0x1D4A},  {43, 0x61},   {44, 0x62},    {45, 0x63},    {46, 0x64},    {47, 0x65},
    {48, 0x66},    {50, 0x68},   {51, 0x69},    {52, 0x6A},    {53, 0x6B},    {54, 0x6C},
    {55, 0x6D},    {56, 0x6E},   {57, 0x6F},    {58, 0x70},    {59, 0x71},    {60, 0x72},
    {61, 0x73},    {62, 0x74},   {63, 0x75},    {64, 0x76},    {65, 0x77},    {66, 0x78},
    {67, 0x79},    {68, 0x7A},   {69, 0x251},   {70, 0x250},   {71, 0x252},   {72, 0xE6},
    {75, 0x3B2},   {76, 0x254},  {77, 0x255},   {78, 0xE7},    {80, 0x256},   {81, 0xF0},
    {82, 0x2A4},   {83, 0x259},  {85, 0x25A},   {86, 0x25B},   {87, 0x25C},   {90, 0x25F},
    {92, 0x261},   {99, 0x265},  {101, 0x268},  {102, 0x26A},  {103, 0x29D},  {110, 0x26F},
    {111, 0x270},  {112, 0x14B}, {113, 0x273},  {114, 0x272},  {115, 0x274},  {116, 0xF8},
    {118, 0x278},  {119, 0x3B8}, {120, 0x153},  {123, 0x279},  {125, 0x27E},  {126, 0x27B},
    {128, 0x281},  {129, 0x27D}, {130, 0x282},  {131, 0x283},  {132, 0x288},  {133, 0x2A7},
    {135, 0x28A},  {136, 0x28B}, {138, 0x28C},  {139, 0x263},  {140, 0x264},  {142, 0x3C7},
    {143, 0x28E},  {147, 0x292}, {148, 0x294},  {156, 0x2C8},  {157, 0x2CC},  {158, 0x2D0},
    {162, 0x2B0},  {164, 0x2B2}, {169, 0x2193}, {171, 0x2192}, {172, 0x2197}, {173, 0x2198},
    {177, 0x1D7B},
}};

// Must equal the table's id for 0x20; used for line breaks, which have no entry of their own.
constexpr std::int64_t kSpaceId = 16;

// Written once at start-up, then only read; the folder lives as long as the process.
std::atomic<const fs::path *> g_data_dir{nullptr};

// The error_code form does not throw: a path that cannot be examined counts as absent. Folders
// count as present too.
bool entry_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The order of kModelNames is the order of preference. Only a regular file counts, so a folder
// with a model's name is passed over.
std::optional<std::string> model_in(const fs::path &dir) {
    for (const char *name : kModelNames) {
        const fs::path candidate = dir / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return utf8::lossy(candidate.native());
    }
    return std::nullopt;
}

} // namespace

const std::unordered_map<char32_t, std::int64_t> &vocab() {
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together.
    static const auto map = [] {
        std::unordered_map<char32_t, std::int64_t> m;
        m.reserve(kVocab.size());
        for (const auto &e : kVocab)
            m.emplace(e.symbol, e.id);
        return m;
    }();
    return map;
}

std::vector<fs::path> model_search_dirs() {
    std::vector<fs::path> dirs{model_catalog::models_dir()};
    const std::string home = paths::home_env();
    // Without a home folder this is a relative path, resolved against the working directory.
    const fs::path home_models = home.empty() ? fs::path("models") : fs::path(home) / "models";
    // Compared component by component, as paths.
    if (home_models.lexically_normal() != dirs.front().lexically_normal())
        dirs.push_back(home_models);
    return dirs;
}

std::optional<ModelFiles> find_kokoro_model_in(const std::vector<fs::path> &dirs) {
    for (const auto &dir : dirs) {
        if (auto model = model_in(dir)) {
            // The voice pack is looked for only beside the model that was found, not in later
            // folders. Without a pack the model still counts, and load_style_table then gives the
            // flat style.
            ModelFiles files{*model, std::nullopt};
            const fs::path pack = dir / kVoicePackName;
            if (entry_exists(pack))
                files.voices = utf8::lossy(pack.native());
            return files;
        }
    }
    return std::nullopt;
}

std::optional<ModelFiles> find_kokoro_model() { return find_kokoro_model_in(model_search_dirs()); }

std::size_t voice_count(std::uintmax_t pack_bytes) {
    // Whole division: a pack two and a half voices long counts as 2, and one shorter than a voice
    // as 0.
    return static_cast<std::size_t>(pack_bytes / kVoiceBytes);
}

std::size_t voice_count_of(const std::optional<std::string> &path) {
    if (!path)
        return 0;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    // A size that cannot be read gives 0 voices, not an error.
    return ec ? 0 : voice_count(size);
}

std::optional<std::string> resolve_espeak_in(const fs::path &dir) {
    const fs::path candidate = dir / kEspeakProgram;
    if (entry_exists(candidate))
        return utf8::lossy(candidate.native());
    return std::nullopt;
}

// Debian's espeak-ng: the copy shipped beside the executable, else the one on the search path.
// A program found is not run to probe it: each synthesis would pay for the extra start.
std::optional<std::string> find_espeak() {
    const fs::path exe_dir = paths::executable_dir();
    // With an empty folder the candidate would be the bare program name, looked up in the working
    // directory.
    if (!exe_dir.empty())
        if (auto beside = resolve_espeak_in(exe_dir))
            return beside;
    if (auto found = process::find_on_path(kEspeakProgram))
        return utf8::lossy(found->native());
    return std::nullopt;
}

bool espeak_data_dir_is_valid(const fs::path &dir) { return entry_exists(dir / kEspeakDataEntry); }

std::optional<fs::path> resolve_espeak_data_dir(const std::vector<fs::path> &candidates) {
    // The first valid candidate wins, so callers list the folders in order of preference.
    for (const auto &c : candidates)
        if (espeak_data_dir_is_valid(c))
            return c;
    return std::nullopt;
}

void set_espeak_data_dir(const fs::path &dir) {
    auto stored = std::make_unique<fs::path>(dir);
    const fs::path *expected = nullptr;
    // Only the first call takes effect, as the exchange needs a null pointer. On success release()
    // hands the path over for the life of the process, so readers need no lock; on failure the
    // unique_ptr frees the unused copy.
    if (g_data_dir.compare_exchange_strong(expected, stored.get(), std::memory_order_acq_rel))
        stored.release();
}

std::optional<fs::path> espeak_data_dir() {
    const fs::path *dir = g_data_dir.load(std::memory_order_acquire);
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

PhonemizerCall phonemizer_call() {
    PhonemizerCall call;
    call.args = {"--ipa=1", "-q", "-v", "en-us"};
    // Checked again at each call, since the folder may have gone since it was set; without a valid
    // one espeak-ng falls back on its own default.
    if (auto dir = espeak_data_dir(); dir && espeak_data_dir_is_valid(*dir)) {
        const std::string text = utf8::lossy(dir->native());
        call.data_path = text;
        call.args.push_back("--path=" + text);
    }
    return call;
}

// Puts the id 0 at both ends and maps what lies between. "a", a line break and "b" give {0, 43,
// 16, 44, 0}; empty input gives {0, 0} with `spoken` false.
std::vector<std::int64_t> ids_of_phonemes(std::string_view ipa, bool &spoken) {
    const auto &map = vocab();
    std::vector<std::int64_t> ids{0};
    spoken = false;
    for (char32_t c : utf8::code_points(ipa)) {
        // Handled before the lookup, which would drop the line break and run the words on both
        // sides together.
        if (c == U'\n') {
            ids.push_back(kSpaceId);
            continue;
        }
        const auto it = map.find(c);
        // Symbols the model has no token for are left out without an error.
        if (it == map.end())
            continue;
        ids.push_back(it->second);
        // Spaces alone do not count as speech, but a known punctuation mark does.
        if (!utf8::is_white_space(c))
            spoken = true;
    }
    ids.push_back(0);
    return ids;
}

std::vector<std::int64_t> phonemize(std::string_view text) {
    const auto program = find_espeak();
    if (!program)
        throw Error(kEspeakNotFound);
    const PhonemizerCall call = phonemizer_call();
    process::Options options;
    options.in = process::Stdio::pipe;
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    // The folder is passed both as an argument and in the child's environment.
    if (call.data_path)
        options.set_env.emplace_back("ESPEAK_DATA_PATH", *call.data_path);
    std::unique_ptr<process::Child> child;
    try {
        child = process::Child::spawn(*program, call.args, options);
    } catch (const std::system_error &e) {
        throw Error("spawn espeak-ng", {e.what()});
    }
    // The text goes on standard input, never among the arguments: a text beginning with "-"
    // cannot act as options there.
    try {
        child->write_stdin(text);
    } catch (const std::system_error &) {
        // The program ended before reading; its outputs say why.
    }
    // Ends the child's input; espeak-ng would otherwise go on waiting for more text while
    // collect() waits for it.
    child->close_stdin();
    process::Output out;
    try {
        out = process::collect(*child);
    } catch (const std::exception &e) {
        throw Error("espeak-ng wait", {e.what()});
    }
    bool spoken = false;
    auto ids = ids_of_phonemes(utf8::lossy(out.stdout_text), spoken);
    // Success is judged by the phonemes: output without a single known, non-blank symbol is an
    // error, with espeak-ng's own words added when it wrote some.
    if (!spoken) {
        const std::string err = utf8::lossy(out.stderr_text);
        const auto said = utf8::trim(err);
        if (said.empty())
            throw Error(kNoPhonemes);
        throw Error(std::string(kNoPhonemes) + " \u2014 espeak-ng said: " + std::string(said));
    }
    return ids;
}

// Longer inputs share the last row. run() passes the full token count, with the zeros at both
// ends, so {0, 43, 16, 44, 0} asks for row 5.
std::size_t style_row(std::size_t n) { return std::min<std::size_t>(n, kStyleRows - 1); }

std::vector<float> load_style_table(const std::optional<std::string> &path, std::uint32_t index) {
    if (!path)
        return std::vector<float>(kStyleFloats, kFlatStyle);
    std::ifstream in(*path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (!in || ec)
        throw Error("Read voices.bin", {ec ? ec.message() : std::strerror(errno)});
    const std::size_t voices = voice_count(size);
    if (voices == 0)
        return std::vector<float>(kStyleFloats, kFlatStyle);
    // An index past the end picks the last voice: with 3 voices, 7 becomes 2. The zero test above
    // keeps voices - 1 from wrapping.
    const std::size_t voice = std::min<std::size_t>(index, voices - 1);
    std::vector<char> bytes(kVoiceBytes);
    in.seekg(static_cast<std::streamoff>(voice * kVoiceBytes));
    // The size was read earlier, so a file that has shrunk since then ends up here.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw Error("Read voices.bin", {"short read"});
    std::vector<float> table(kStyleFloats);
    // Little-endian floats, as this machine stores them.
    static_assert(std::endian::native == std::endian::little);
    // Relies on kVoiceBytes being exactly the byte size of kStyleFloats floats; a larger value
    // would write past the table.
    std::memcpy(table.data(), bytes.data(), bytes.size());
    return table;
}

KokoroTts::KokoroTts(const std::string &model_path, const std::optional<std::string> &voices_path,
                     std::uint32_t voice_index) {
    try {
        // Creating the environment and a set of options first makes a runtime that cannot start
        // fail under its own label, before the model is opened.
        onnx_runtime::env();
        Ort::SessionOptions probe;
    } catch (const std::exception &e) {
        throw Error::with_context("ONNX builder", e);
    }
    // ONNX Runtime's CPU provider with its defaults.
    session_ = onnx_runtime::open_session(model_path, "Failed to load Kokoro model");
    style_ = load_style_table(voices_path, voice_index);
}

KokoroTts::~KokoroTts() = default;

std::vector<float> KokoroTts::synthesize(std::string_view text, float speed) const {
    // Each call starts one espeak-ng process; the model and the style table are reused from the
    // constructor.
    return run(phonemize(text), speed);
}

std::vector<float> KokoroTts::run(const std::vector<std::int64_t> &ids, float speed) const {
    const std::size_t row = style_row(ids.size());
    // Points into style_ without copying; style_row has already limited the row to the table's
    // last one.
    const float *style = style_.data() + row * kStyleWidth;
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> ids_shape{1, static_cast<std::int64_t>(ids.size())};
    const std::array<std::int64_t, 2> style_shape{1, static_cast<std::int64_t>(kStyleWidth)};
    const std::array<std::int64_t, 1> speed_shape{1};
    // The tensor refers to this variable and does not copy it, so it must live until Run returns.
    // The same holds for ids and the style row.
    float speed_value = speed;
    std::vector<Ort::Value> inputs;
    // Adds one input and labels its failure. Run pairs inputs and names by position, so the three
    // calls below must keep the order of input_names.
    auto tensor = [&](const char *failure, auto make) {
        try {
            inputs.push_back(make());
        } catch (const std::exception &e) {
            throw Error::with_context(failure, e);
        }
    };
    // The runtime reads the buffers without changing them.
    tensor("tokens tensor", [&] {
        return Ort::Value::CreateTensor<std::int64_t>(
            memory, const_cast<std::int64_t *>(ids.data()), ids.size(), ids_shape.data(), 2);
    });
    tensor("style tensor", [&] {
        return Ort::Value::CreateTensor<float>(memory, const_cast<float *>(style), kStyleWidth,
                                               style_shape.data(), 2);
    });
    tensor("speed tensor", [&] {
        return Ort::Value::CreateTensor<float>(memory, &speed_value, 1, speed_shape.data(), 1);
    });
    Ort::AllocatorWithDefaultOptions allocator;
    bool has_waveform = false;
    // Looked up before the run, so a model without this output fails with the short error below
    // and does no inference.
    for (std::size_t i = 0; i < session_->GetOutputCount(); ++i)
        if (session_->GetOutputNameAllocated(i, allocator).get() == std::string_view("waveform"))
            has_waveform = true;
    if (!has_waveform)
        throw Error("audio output");
    const char *input_names[] = {"input_ids", "style", "speed"};
    const char *output_names[] = {"waveform"};
    std::vector<Ort::Value> outputs;
    try {
        outputs = session_->Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(),
                                output_names, 1);
    } catch (const Ort::Exception &e) {
        throw Error(e.what());
    }
    if (outputs.empty() || !outputs[0].IsTensor())
        throw Error("audio output");
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw Error("audio output");
    const float *data = outputs[0].GetTensorData<float>();
    // Copied out because the runtime's buffer goes away with `outputs`. All elements are taken in
    // storage order, whatever the tensor's shape.
    return std::vector<float>(data, data + info.GetElementCount());
}

std::vector<std::string> split_sentences(std::string_view text) {
    // Works on code points, so an accented letter stored as one code point counts once towards the
    // comma limit and is never cut in two.
    const std::u32string chars = utf8::code_points(text);
    std::vector<std::string> out;
    std::string piece;
    std::size_t piece_chars = 0;
    auto finish = [&] {
        // A view into `piece`, so it has to be copied out before the clear below. Blank pieces are
        // dropped.
        const auto trimmed = utf8::trim(piece);
        if (!trimmed.empty())
            out.emplace_back(trimmed);
        piece.clear();
        piece_chars = 0;
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        utf8::append(piece, c);
        ++piece_chars;
        const bool last = i + 1 == chars.size();
        const char32_t next = last ? 0 : chars[i + 1];
        // A run of dots is cut only after its last one: "Wait... no" gives "Wait..." and "no".
        if (c == U'.' && next == U'.')
            continue;
        // A mark counts only at the end of the text or before a space or line break, so "3.5" and
        // "10:30" stay whole.
        if (!last && next != U' ' && next != U'\n' && next != U'\r')
            continue;
        const bool stop = c == U'.' || c == U'!' || c == U'?' || c == U';' || c == U':';
        // A comma cuts only once the piece has reached 60 characters, itself and any leading space
        // included; shorter clauses stay with what follows.
        if (stop || (c == U',' && piece_chars >= 60))
            finish();
    }
    // Keeps the rest of a text that ends without a closing mark; after a final cut the piece is
    // empty and nothing is added.
    finish();
    return out;
}

void register_engine_probe() {
    // The search runs anew each time the probe is called, so an espeak-ng installed later is
    // noticed.
    model_catalog::commands::register_binary_probe(model_catalog::Engine::Tts,
                                                   [] { return find_espeak().has_value(); });
}

} // namespace lumora::kokoro
