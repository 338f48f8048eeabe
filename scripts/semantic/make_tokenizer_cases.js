// Writes tests/fixtures/semantic/tokenizer_cases.json: tricky texts and the token ids
// the reference tokenizer gives them with data/semantic/tokenizer.json (padding left
// out: every id after the first [SEP] is 0). Run once, outside CI, with the npm package
// `tokenizers` installed in a scratch folder outside the repository:
//   NODE_PATH=<scratch>/node_modules node scripts/semantic/make_tokenizer_cases.js
const fs = require("fs");
const path = require("path");
const { Tokenizer } = require("tokenizers");
const root = path.join(__dirname, "..", "..");
const tok = Tokenizer.fromFile(path.join(root, "data", "semantic", "tokenizer.json"));

const words = (n, w) => Array(n).fill(w).join(" ");
const cases = [
  ["empty", ""],
  ["plain_mixed_case", "Hello World, this IS a Test."],
  ["accents", "Café naïve résumé Ångström façade Ｆｕｌｌｗｉｄｔｈ"],
  ["dotted_capital_i", "İstanbul ǅemal ﬁne"],
  ["combining_marks", "e\u0301te\u0300 a\u0308"],
  ["cjk_common", "中文 日本語の文章 한국어 텍스트"],
  ["cjk_ranges", "\u3400\u4dbf \uf900\ufaff \u{20000}\u{2a6df} \u{2b740}\u{2b81f} \u{2b820}\u{2b91f} \u{2b920}\u{2ceaf} \u{2f800}"],
  ["emoji", "I love 🍕 and 👩‍💻 coding 🙂!"],
  ["control_characters", "a\u0000b\u0001c\u0007d\u001be\u007ff\u0085g\u200bh\u200di\ufeffj\ufffdk"],
  ["whitespace_kinds", "one\ttwo\nthree\rfour\u00a0five\u2003six\u3000seven\u2028eight\u000bnine\u000cten"],
  ["unassigned_and_private", "x\u0378y\u{e000}z\u{10ffff}w\u{e0001}v"],
  ["punctuation_runs", "wait...what?!?! (yes) [no] {maybe} --- ___ «quote» “smart” ¿qué? ¡ay! #tag @user $5 %"],
  ["numbers_and_symbols", "3.14159 1,000,000 2024-01-01 10:30am ½ ² № ™ © ± × ÷"],
  ["scripts", "Привет мир Γειά σου κόσμε مرحبا بالعالم สวัสดีชาวโลก שלום"],
  ["word_of_100_chars", "a".repeat(100)],
  ["word_of_101_chars", "a".repeat(101)],
  ["long_word_pieces", "supercalifragilisticexpialidocious antidisestablishmentarianism"],
  ["long_word_with_accents_over_100", "é".repeat(101)],
  ["exactly_126_pieces", words(126, "word")],
  ["exactly_127_pieces", words(127, "word")],
  ["truncated_long_text", words(200, "crawl")],
  ["urls_and_mail", "https://127.0.0.1:8080/path?q=1&x=y user@example.test"],
  ["html_leftovers", "&amp; <b>bold</b> &nbsp; x<y>z"],
  ["apostrophes_and_hyphens", "don't it's e-mail self-driving o'neil"],
];

// The ten texts of the encoder fixture (scripts/semantic/make_encoder_fixture.py reads
// their ids from encoder_texts.json).
const encoderTexts = [
  "",
  "Technical SEO audits find broken links, missing titles and slow pages.",
  "technical seo audits find broken links, missing titles and slow pages.",
  "Crème brûlée recipes for a café menu",
  "中文网页的标题和描述",
  "Canonical tags tell search engines which URL is the preferred one. " + words(40, "duplicate"),
  words(130, "sitemap"),
  "A page about hiking boots, trail maps and mountain weather forecasts.",
  "🙂 emoji, punctuation!!! and\ttabs\nnewlines",
  "Structured data with JSON-LD helps rich results; robots.txt controls crawling.",
];

(async () => {
  const rows = [];
  for (const [name, text] of cases) {
    const enc = await tok.encode(text);
    const ids = enc.getIds();
    const sep = ids.indexOf(102);
    if (ids.length !== 128 || ids.slice(sep + 1).some((x) => x !== 0)) throw new Error("unexpected padding: " + name);
    rows.push({ name, text, ids: ids.slice(0, sep + 1) });
  }
  const body = rows.map((r) => "  " + JSON.stringify(r)).join(",\n");
  fs.writeFileSync(path.join(root, "tests", "fixtures", "semantic", "tokenizer_cases.json"), "[\n" + body + "\n]\n");
  const texts = [];
  for (const text of encoderTexts) texts.push({ text, ids: (await tok.encode(text)).getIds() });
  fs.writeFileSync(path.join(root, "tests", "fixtures", "semantic", "encoder_texts.json"),
                   "[\n" + texts.map((t) => "  " + JSON.stringify(t)).join(",\n") + "\n]\n");
})();
