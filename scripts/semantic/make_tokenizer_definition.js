// Builds data/semantic/tokenizer.json, the built-in tokenizer definition, from
// scripts/semantic/vocab.txt: WordPiece ("[UNK]", "##", 100 characters per word), the
// BERT normalizer (text cleaning, Chinese characters, lower-casing, accents stripped with
// it), the BERT pre-tokenizer, "[CLS] $A [SEP]" post-processing, truncation and padding
// to 128 tokens. Run once with plain node (no packages needed):
//   node scripts/semantic/make_tokenizer_definition.js
const fs = require("fs");
const path = require("path");
const root = path.join(__dirname, "..", "..");
const lines = fs.readFileSync(path.join(__dirname, "vocab.txt"), "utf8").split("\n");
if (lines[lines.length - 1] === "") lines.pop();
const vocab = {};
lines.forEach((t, i) => { vocab[t] = i; });
const special = (id, content) => ({ id, content, single_word: false, lstrip: false, rstrip: false,
                                     normalized: false, special: true });
const def = {
  version: "1.0",
  truncation: { direction: "Right", max_length: 128, strategy: "LongestFirst", stride: 0 },
  padding: { strategy: { Fixed: 128 }, direction: "Right", pad_to_multiple_of: null, pad_id: 0,
             pad_type_id: 0, pad_token: "[PAD]" },
  added_tokens: [special(0, "[PAD]"), special(100, "[UNK]"), special(101, "[CLS]"), special(102, "[SEP]"),
                 special(103, "[MASK]")],
  normalizer: { type: "BertNormalizer", clean_text: true, handle_chinese_chars: true, strip_accents: null,
                lowercase: true },
  pre_tokenizer: { type: "BertPreTokenizer" },
  post_processor: {
    type: "TemplateProcessing",
    single: [{ SpecialToken: { id: "[CLS]", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } },
             { SpecialToken: { id: "[SEP]", type_id: 0 } }],
    pair: [{ SpecialToken: { id: "[CLS]", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } },
           { SpecialToken: { id: "[SEP]", type_id: 0 } }, { Sequence: { id: "B", type_id: 1 } },
           { SpecialToken: { id: "[SEP]", type_id: 1 } }],
    special_tokens: {
      "[CLS]": { id: "[CLS]", ids: [101], tokens: ["[CLS]"] },
      "[SEP]": { id: "[SEP]", ids: [102], tokens: ["[SEP]"] },
    },
  },
  decoder: { type: "WordPiece", prefix: "##", cleanup: true },
  model: { type: "WordPiece", unk_token: "[UNK]", continuing_subword_prefix: "##",
           max_input_chars_per_word: 100, vocab },
};
fs.writeFileSync(path.join(root, "data", "semantic", "tokenizer.json"), JSON.stringify(def));
