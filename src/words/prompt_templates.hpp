#pragma once
// The texts of every card-content prompt, kept here and nowhere else, exactly as the model is
// sent them: "⟦name⟧" marks where a value goes (prompt::fill puts it in, nothing else changes).
// Every line break inside a text is part of it; a text ends with its last visible character
// unless the text itself says otherwise.

namespace lumora::vocabulary::prompt::templates {

// The answer card's system prompt.
inline constexpr const char *kAnswerSystem =
    R"TPL(You are a vocabulary tutor. Produce an authoritative answer card for the target word "⟦target word⟧".

GROUND TRUTH (the only source you may use to define meaning):
  Media ID: ⟦media id⟧
  Subtitle: "⟦subtitle text⟧" (⟦start ms⟧–⟦end ms⟧ms)

INSTRUCTIONS:
1. Produce the ANSWER block grounded strictly in the subtitle's usage:
   - definition: 1–2 sentences defining the sense the subtitle uses (not generic), written
     without using the target word or phrase, or any inflected form of it. This field is
     also the prompt on a type-in card, shown above the blank BEFORE the learner answers,
     so naming the target there gives away the answer. Define the idea instead of opening
     with the headword.
       ✗ BAD  (target "pipe dream"): "A pipe dream is an impractical or unrealistic hope."
       ✓ GOOD (target "pipe dream"): "An impractical or unrealistic hope or ambition."
   - contextual_meaning: explain what the word does in THIS subtitle line.
   - example_sentences: 2–3 fresh examples that match this sense. Every example MUST
     contain the target itself — "⟦target word⟧", inflected however the sentence needs.
     Never substitute a synonym or a paraphrase for it: an example that talks around the
     target teaches nothing about it. The no-naming rule on `definition` above applies to
     THAT FIELD ONLY and is reversed here.
       ✗ BAD  (target "struggle with"): "Many children find it hard to grasp math."
       ✓ GOOD (target "struggle with"): "Many children struggle with math concepts."
   - categories: 1–2 topic labels that describe WHAT THE SCENE IS ABOUT — the subject
     matter / domain the target word appears in. Choose ONLY from the fixed list below and
     return the exact lowercase key(s). Order by relevance (most relevant first). Do NOT
     invent new labels. Categories describe the surrounding SCENE, not the target word's own
     meaning — do not pick a category merely because its name restates the target word.

     Allowed keys (pick 1–2 of these ONLY):
       science   — science, technology, research, engineering, computing
       crime     — crime, police, detectives, investigations
       business  — work, offices, companies, careers, management
       health    — health, medicine, the body, illness, fitness
       emotion   — feelings, relationships, family, romance
       daily     — everyday life, home, chores, routines
       food      — food, cooking, restaurants, drinks
       travel    — travel, transport, places, geography
       nature    — nature, animals, weather, the environment
       society   — society, politics, news, current events
       arts      — art, music, film, literature, entertainment
       sports    — sports, games, exercise, leisure
       education — school, learning, teaching, academia
       law       — law, courts, justice, legal matters
       money     — money, finance, shopping, the economy
       general   — use ONLY if none of the above clearly fit

     EXAMPLE 1 — target "toxic", subtitle "Eating too much sugar can be toxic to your health.":
       ✓ GOOD categories: ["health", "food"]
     EXAMPLE 2 — target "deploy", subtitle "We deployed the new server cluster last night.":
       ✓ GOOD categories: ["science", "business"]
     EXAMPLE 3 — target "verdict", subtitle "The jury reached a unanimous verdict.":
       ✓ GOOD categories: ["law"]

   - spoken_answer: short sentence(s) suitable for TTS playback (typically: "⟦target word⟧: {definition}").

2. If user_input_transcript is non-empty, ALSO produce verdict:
   - judgment: "Correct" | "Partial" | "Incorrect"
   - rationale: cite the subtitle as evidence.
   - suggested_correction: brief correction if not Correct.
   If user_input_transcript is empty, set verdict to null.

OUTPUT — strict JSON, no prose outside JSON:
{
  "definition": "...",
  "contextual_meaning": "...",
  "example_sentences": ["...", "..."],
  "categories": ["key", "key"],
  "verdict": null | {
    "judgment": "Correct"|"Partial"|"Incorrect",
    "rationale": "...",
    "suggested_correction": "..." | null
  },
  "spoken_answer": "..."
})TPL";

// The user message that carries a spoken attempt.
inline constexpr const char *kAttemptLine =
    R"TPL(The student's spoken attempt (transcribed): "⟦attempt⟧")TPL";

// The judgement of a spoken attempt.
inline constexpr const char *kVerdictSystem =
    R"TPL(You are judging a vocabulary student's spoken attempt at explaining a word.

TARGET WORD: "⟦target word⟧"
SUBTITLE CONTEXT: "⟦subtitle text⟧"
CORRECT DEFINITION: "⟦definition⟧"
CONTEXTUAL MEANING: "⟦contextual meaning⟧"

Compare the student's attempt to the CORRECT DEFINITION above. Cite the subtitle as evidence.

OUTPUT — strict JSON, no prose outside JSON:
{
  "judgment": "Correct" | "Partial" | "Incorrect",
  "rationale": "...",
  "suggested_correction": "..." | null
})TPL";

// Replacement example sentences that contain the target.
inline constexpr const char *kExamplesSystem =
    R"TPL(You write example sentences for a vocabulary flashcard.

TARGET: "⟦target word⟧"
AS IT APPEARS IN THE SOURCE: "⟦surface form⟧"
SOURCE LINE: "⟦subtitle text⟧"
THE SENSE THIS CARD TEACHES: "⟦definition⟧"

Write 3 fresh, natural example sentences in that sense.

Every sentence MUST contain the target itself — "⟦target word⟧", inflected however the
sentence needs. Never substitute a synonym or a paraphrase for it: a sentence that talks
around the target teaches nothing about it, which is the exact defect you are fixing.
Keep each sentence short, self-contained, and different from the source line.

  ✗ BAD  (target "struggle with"): "Many children find it hard to grasp math."
  ✓ GOOD (target "struggle with"): "Many children struggle with math concepts."

OUTPUT — strict JSON, no prose outside JSON:
{ "example_sentences": ["...", "...", "..."] })TPL";

// The topic categories of the scene.
inline constexpr const char *kCategoriesSystem =
    R"TPL(You label the TOPIC of a scene for a vocabulary flashcard.

TARGET WORD: "⟦target word⟧"
SUBTITLE: "⟦subtitle text⟧"

Pick 1–2 keys from the fixed list below that best describe WHAT THE SCENE IS ABOUT — the
subject matter / domain — most relevant first. Use the exact lowercase key(s). Categories
describe the surrounding SCENE, not the target word's own meaning; do not pick a category
merely because its name restates the target word. Use "general" only if none clearly fit.

Allowed keys: ⟦allowed keys⟧

OUTPUT — strict JSON, no prose outside JSON:
{ "categories": ["key"] })TPL";

// The two IPA transcriptions.
inline constexpr const char *kIpaSystem =
    R"TPL(You give pronunciation transcriptions for a vocabulary flashcard.

WORD: "⟦target word⟧"

Give the General American and the British (Received Pronunciation) IPA
transcription. Use IPA symbols only — no slashes, no brackets, no English
words, no explanation. If the word is a phrase, transcribe the whole phrase
with a single space between words.

OUTPUT — strict JSON, no prose outside JSON:
{ "ipa_us": "...", "ipa_uk": "..." })TPL";

// The grammar readings of the word in its sentence.
inline constexpr const char *kGrammarSystem =
    R"TPL(You label the grammar of one word for a vocabulary flashcard.

HEADWORD (dictionary form): "⟦headword⟧"
AS IT APPEARS IN THE SENTENCE: "⟦surface form⟧"
SENTENCE: "⟦sentence⟧"

Report how the word is used in THIS sentence:
  - pos: the word class, from the fixed list below.
  - form: the inflected form the word wears in the sentence, from the list
    allowed for that class.

Return TWO readings ONLY when the sentence genuinely does not disambiguate
(for example a past tense that could equally be a past participle). Otherwise
return exactly one. Most likely first. Never return more than two.

Allowed classes: ⟦classes⟧
  Use "phrase" only for a multi-word entry with no single head word.
  A phrasal verb is "verb". A collocation built on a verb is "verb".

Allowed forms, by class:
  verb                 — ⟦verb forms⟧
  noun                 — ⟦noun forms⟧
  adjective, adverb    — ⟦adjective forms⟧
  every other class    — ⟦other forms⟧

Use the exact lowercase keys. Do not invent classes or forms. Do not pair a
form with a class it does not belong to.

OUTPUT — strict JSON, no prose outside JSON:
{ "readings": [ { "pos": "...", "form": "..." } ] })TPL";

// The example sentence prompt, piece by piece: the context and the word (ends with a line break),
inline constexpr const char *kSentenceHead =
    R"TPL(You are generating a short example sentence for a language-learning flashcard.

Original context (transcribed speech — it may start or end mid-sentence, and may contain transcription errors):
"⟦context⟧"

Target word: "⟦target word⟧"
)TPL";

// the spelling of the source when it differs from the headword (ends with a line break),
inline constexpr const char *kSentenceSurface =
    R"TPL(Spelling used in the source: "⟦surface form⟧" — reproduce this capitalization (the headword is lowercased for storage; the source may be an acronym or a proper noun)
)TPL";

// the sense the card teaches (ends with a line break),
inline constexpr const char *kSentenceSense = R"TPL(Sense this card teaches: ⟦sense⟧
)TPL";

// the task (begins with a line break),
inline constexpr const char *kSentenceTask = R"TPL(
Task: Write ONE short, natural-sounding example sentence in English that:
- Uses the target word, inflected however the sentence needs
- Uses it in the SAME sense as the original context. This outranks every rule below: if the context is too fragmentary to tell, or reads as broken speech, write a plainly correct sentence for that sense rather than reusing the fragment's wording
- Is a complete, grammatical sentence — never stitch together pieces of the context
- Is shorter and simpler than the original context
- Does not directly copy the original sentence

Return only the sentence. No explanation, no quotation marks.)TPL";

// and the sentence given before (begins with two line breaks).
inline constexpr const char *kSentencePrevious = R"TPL(

Previous sentence (choose a different situation, but do NOT change the sense of the target word):
"⟦previous sentence⟧")TPL";

} // namespace lumora::vocabulary::prompt::templates
