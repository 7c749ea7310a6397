"""Writes the tokenizer fixtures of the text-embedding tests: a WordPiece "tokenizer.json" of a few
hundred words in the shape of an English BERT model's, and a Unigram one converted from a small
SentencePiece model trained here (nmt_nfkc rule) in the shape of a multilingual model's, with the
ids SentencePiece itself gives for a table of texts.

Usage: make_tokenizer_fixtures.py OUTPUT_DIR
Writes OUTPUT_DIR/wordpiece/tokenizer.json, OUTPUT_DIR/unigram/tokenizer.json and
OUTPUT_DIR/unigram/expected_ids.json ([[text, ids], ...])."""
import base64
import json
import os
import sys
import tempfile

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2

out = sys.argv[1]

WORDS = """the a an and or of to in on at for with from by is are was were be been it this that
these those i you he she we they me him her us them my your his our their what which who when
where why how not no yes all any some many much more most other such only own same so than too
very can will just should now hello world good morning night day time year people way thing man
woman child life hand part place case week company system program question work government number
point home water room mother area money story fact month lot right study book eye job word business
issue side kind head house service friend father power hour game line end member law car city
community name president team minute idea kid body information back parent face others level
office door health person art war history party result change reason research girl guy moment air
teacher force education foot boy age policy music market sense nation plan college interest death
experience effect class control care field development role effort rate heart drug show leader
light voice wife police mind price report decision son view relationship town road arm difference
value building action model season society tax director position player record paper space ground
form event official matter center couple site project activity star table need court oil situation
cost industry figure street image phone data picture practice piece land product doctor wall
patient worker news test movie north love support technology step baby computer type attention film
tree source organization hair window evidence population site run running walk talk speak learn
learning language video subtitle card shadow practice cafe naive resume quick quickly stop now don
t s go went gone""".split()

SUFFIXES = ["##s", "##ing", "##ed", "##er", "##ly", "##es", "##est", "##n", "##t", "##y"]
CJK = ["日", "本", "語", "の", "学", "生", "中", "文", "を", "勉", "強", "한", "##국", "##어"]


def wordpiece():
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = list(specials)
    vocab += [chr(c) for c in range(33, 127) if not chr(c).isupper()]
    vocab += ["##" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    vocab += SUFFIXES + CJK
    for w in WORDS:
        if w not in vocab:
            vocab.append(w)
    ids = {tok: i for i, tok in enumerate(vocab)}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for t in specials],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [ids["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [ids["[SEP]"]], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


CORPUS = """Hello world, this is a small corpus for a tokenizer test.
The learner watches a video and repeats each subtitle line out loud.
Shadowing practice helps with rhythm, pitch and timing.
Bonjour le monde, je voudrais un café au lait s'il vous plaît.
Le résumé de la leçon est très intéressant pour les élèves.
Ich lerne jeden Tag ein bisschen Deutsch mit kurzen Videos.
日本語を勉強しています。毎日少しずつ練習します。
한국어를 공부하고 있어요. 매일 조금씩 연습해요.
我在学习中文，每天练习一点。
Numbers like 1, 2, 3 and 2024 appear in subtitles too.
ＦＵＬＬＷＩＤＴＨ letters and ｈａｌｆ forms fold under NFKC.
The quick brown fox jumps over the lazy dog again and again.
She said that the movie was better than the book, but I disagree.
Cards come back for review when the scheduler says they are due.
""".strip().splitlines()

UNIGRAM_TEXTS = [
    "Hello world",
    "The learner repeats each line.",
    "ＨＥＬＬＯ　ｗｏｒｌｄ",
    "café au lait",
    "ﬁne ①②③",
    "สวัสดี ☃ unknown",
    "  leading and   extra   spaces  ",
    "日本語を勉強します",
    "한국어 공부",
    "tab\tseparated\nlines",
    "",
]


def unigram():
    d = os.path.join(out, "unigram")
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            for _ in range(20):
                f.write("\n".join(CORPUS) + "\n")
        prefix = os.path.join(tmp, "spm")
        spm.SentencePieceTrainer.train(
            input=corpus, model_prefix=prefix, model_type="unigram", vocab_size=300,
            normalization_rule_name="nmt_nfkc", character_coverage=0.9995, num_threads=1,
            hard_vocab_limit=False, minloglevel=2)
        proto = sentencepiece_model_pb2.ModelProto()
        with open(prefix + ".model", "rb") as f:
            proto.ParseFromString(f.read())
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    vocab = [[p.piece, p.score] for p in proto.pieces]
    unk, bos, eos = proto.trainer_spec.unk_id, proto.trainer_spec.bos_id, proto.trainer_spec.eos_id
    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()
    specials = {i: proto.pieces[i].piece for i in (unk, bos, eos)}
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for i, t in sorted(specials.items())],
        # SentencePiece's own order: the character map, then the removal of extra white space.
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
            {"type": "Strip", "strip_left": True, "strip_right": True}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": specials[bos], "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": specials[eos], "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": specials[bos], "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": specials[eos], "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": specials[eos], "type_id": 0}}],
            "special_tokens": {
                specials[bos]: {"id": specials[bos], "ids": [bos], "tokens": [specials[bos]]},
                specials[eos]: {"id": specials[eos], "ids": [eos], "tokens": [specials[eos]]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": unk, "vocab": vocab, "byte_fallback": False},
    }
    expected = [[t, sp.encode(t, add_bos=True, add_eos=True)] for t in UNIGRAM_TEXTS]
    return tok, expected


def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


write(os.path.join(out, "wordpiece", "tokenizer.json"), wordpiece())
tok, expected = unigram()
write(os.path.join(out, "unigram", "tokenizer.json"), tok)
write(os.path.join(out, "unigram", "expected_ids.json"), expected)
