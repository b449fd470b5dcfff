#include "VEQTandrel/adapters/ZstdHelperScripts.h"

namespace veq {

namespace ZstdHelper::Scripts {

namespace {

constexpr std::string_view kProbe = R"JS(const zlib = require('zlib');
process.exit(typeof zlib.zstdDecompressSync === 'function' ? 0 : 1);
)JS";

// Frames are decoded one call at a time because a call may stop at a frame's end; a call that
// throws (a torn tail, a damaged frame) ends the loop and what came before it is kept.
constexpr std::string_view kDecompressLoop = R"JS(const decompress = (input) => {
  const pieces = [];
  let offset = 0;
  while (offset < input.length) {
    let result;
    try {
      result = zlib.zstdDecompressSync(input.subarray(offset), { info: true });
    } catch (e) {
      break;
    }
    if (!result || !result.buffer) break;
    pieces.push(result.buffer);
    const used = (result.engine && result.engine.bytesWritten) || 0;
    if (!(used > 0)) break;
    offset += used;
  }
  return Buffer.concat(pieces);
};
)JS";

constexpr std::string_view kRequires = R"JS(const fs = require('fs');
const zlib = require('zlib');
)JS";

constexpr std::string_view kDecompressMain = R"JS(process.stdout.write(decompress(fs.readFileSync(process.argv[1])));
)JS";

// Titles are cut to 40 UTF-16 code units without splitting a surrogate pair, and texts that came
// out of JSON escapes have their lone surrogates replaced, so the output is always well-formed
// and one odd log cannot spoil the whole answer.
constexpr std::string_view kSummarizeMain = R"JS(const wellFormed = (s) =>
  s.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
const cut = (text) => {
  const s = wellFormed(text);
  if (s.length <= 40) return s;
  const last = s.charCodeAt(39);
  return s.slice(0, last >= 0xD800 && last <= 0xDBFF ? 39 : 40);
};
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const records = (lines, visit) => {
  for (let i = 1; i < lines.length; i++) {
    let record;
    try {
      record = JSON.parse(lines[i]);
    } catch (e) {
      continue;
    }
    if (!isObject(record)) continue;
    const title = visit(record);
    if (title !== null) return title;
  }
  return null;
};
const summarize = (text) => {
  const lines = text.split('\n').filter((line) => line.length > 0);
  let cwd = null;
  try {
    const header = JSON.parse(lines[0]);
    if (header && typeof header.cwd === 'string' && header.cwd.length > 0) cwd = wellFormed(header.cwd);
  } catch (e) {}
  let title = records(lines, (record) => {
    if (record.type !== 'session/title' || !isObject(record.data)) return null;
    const value = record.data.title || record.data.value;
    return typeof value === 'string' && value.length > 0 ? cut(value) : null;
  });
  if (title === null) {
    title = records(lines, (record) => {
      if (record.type !== 'user/message' || !isObject(record.data)) return null;
      if (typeof record.data.content !== 'string') return null;
      const trimmed = record.data.content.trim();
      return trimmed.length > 0 ? cut(trimmed) : null;
    });
  }
  return { n: Math.max(0, lines.length - 1), t: title, c: cwd };
};
const result = {};
for (const path of JSON.parse(process.argv[1])) {
  try {
    result[path] = summarize(decompress(fs.readFileSync(path)).toString('utf8'));
  } catch (e) {}
}
process.stdout.write(JSON.stringify(result));
)JS";

} // namespace

const std::string& probe() {
    static const std::string text(kProbe);
    return text;
}

const std::string& decompress() {
    static const std::string text =
        std::string(kRequires) + std::string(kDecompressLoop) + std::string(kDecompressMain);
    return text;
}

const std::string& summarizeBatch() {
    static const std::string text = std::string(kRequires) + std::string(kDecompressLoop) + std::string(kSummarizeMain);
    return text;
}

} // namespace ZstdHelper::Scripts

} // namespace veq
