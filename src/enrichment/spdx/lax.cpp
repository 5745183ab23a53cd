// The lax rewrite: licence text that the strict grammar rejected is split
// into words, operators, parentheses and plus signs; each run of words is
// mapped to identifiers by the name rules that Normalize applies and the
// words after WITH to one exception. The output is only a candidate that the parser reads again.
#include <vector>

#include "base/text.h"
#include "enrichment/spdx/expression.h"
#include "enrichment/spdx/registry.h"

namespace tarnwick::spdx {
namespace {

constexpr size_t kMaxWordsPerRun = 256;
// Window text that one rewrite may hand to the name rules in all. The windows of
// a run grow with the cube of its length: 256 short words that no rule
// resolves would take seconds, and a text of 1 MiB made of such runs far
// longer. Real licence texts settle in their first few windows.
constexpr size_t kWindowBudgetBytes = size_t{1} << 20;

}  // namespace

std::vector<tokenForNorm> tokenizeForNormalization(std::string_view s) {
  std::vector<tokenForNorm> out;
  size_t blanks = 0;
  for (char c : s) blanks += c == ' ';
  out.reserve(blanks + 1);
  size_t start = std::string_view::npos;
  auto endWord = [&](size_t end) {
    if (start == std::string_view::npos) return;
    std::string_view w = s.substr(start, end - start);
    start = std::string_view::npos;
    if (base::EqualFoldASCII(w, "AND")) {
      out.push_back({"AND", true});
    } else if (base::EqualFoldASCII(w, "OR")) {
      out.push_back({"OR", true});
    } else if (base::EqualFoldASCII(w, "WITH")) {
      out.push_back({"WITH", true});
    } else if (base::EqualFoldASCII(w, "later") && !out.empty() && out.back().isOp && out.back().value == "OR") {
      // "GPL-2.0 or later" is a licence's own wording for "+", not a choice
      // between a licence and one named "later".
      out.back() = {"+", false, false, true};
    } else {
      out.push_back({w});
    }
  };
  for (size_t i = 0; i < s.size();) {
    char b = s[i];
    if (size_t n = spaceAt(s, i); n > 0) {
      endWord(i);
      i += n;
      continue;
    }
    if (b == '(' || b == ')') {
      endWord(i);
      out.push_back({s.substr(i, 1), false, true});
    } else if (b == '+' && start == std::string_view::npos && i + 1 < s.size() &&
               isASCIILetter(s[i + 1])) {
      // A plus that opens a word is part of its name, as in the licence
      // written "MIT +no-false-attribs".
      start = i;
    } else if (b == '+') {
      endWord(i);
      out.push_back({s.substr(i, 1), false, false, true});
    } else if (start == std::string_view::npos) {
      start = i;
    }
    ++i;
  }
  endWord(s.size());
  return out;
}

namespace {

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// appendNormalizedResult joins the identifiers of consecutive windows.
void appendNormalizedResult(std::string& out, std::string_view next) {
  if (!out.empty()) out += ' ';
  out += next;
}

// normalizeLicenseWords charges the text of every window it tries to budget.
base::Result<std::string> normalizeLicenseWords(const std::vector<std::string>& words, size_t& budget) {
  if (words.size() > kMaxWordsPerRun) return failLicense(words[0], ErrInvalidLicenseIdentifier);
  if (words.size() == 1) {
    const std::string& w = words[0];
    if (base::EqualFoldASCII(w, "NONE") || base::EqualFoldASCII(w, "NOASSERTION")) return base::ToUpperASCII(w);
    if (hasPrefixFold(w, "LicenseRef-") || hasPrefixFold(w, "DocumentRef-")) return w;
  }
  // Windows are stretches of the joined text, so none is built by copying.
  std::string joined = joinWords(words, " ");
  std::vector<size_t> starts, ends;
  size_t at = 0;
  for (const std::string& w : words) {
    starts.push_back(at);
    ends.push_back(at + w.size());
    at += w.size() + 1;
  }
  std::string out;
  size_t i = 0;
  while (i < words.size()) {
    bool found = false;
    for (size_t j = words.size(); j-- > i;) {
      std::string_view window = std::string_view(joined).substr(starts[i], ends[j] - starts[i]);
      if (window.size() * 2 > budget) return base::Fail(ErrExpressionTooLarge);
      budget -= window.size() * 2;  // the name rules may run on the window and on it without "+"
      if (auto id = normalizeName(window)) {
        appendNormalizedResult(out, *id);
        i = j + 1;
        found = true;
        break;
      }
    }
    if (!found) return failLicense(words[i], ErrInvalidLicenseIdentifier);
  }
  return out;
}

// tokenNormalizer is the state of one rewrite.
class tokenNormalizer {
 public:
  base::Status word(std::string_view w) {
    pending_.emplace_back(w);
    return {};
  }
  void plus() {
    if (!pending_.empty()) pending_.back() += '+';
  }
  base::Status handleOp(std::string_view op) {
    if (auto st = flushPending(); !st) return st;
    out_ += ' ';
    out_ += op;
    afterWith_ = op == "WITH";
    return {};
  }
  base::Status handleParen(std::string_view paren) {
    if (auto st = flushPending(); !st) return st;
    afterWith_ = false;
    if (paren == "(") {
      if (!out_.empty() && !out_.ends_with('(') && !out_.ends_with(' ')) out_ += ' ';
      out_ += '(';
    } else {
      out_ += ')';
    }
    return {};
  }
  base::Status flushPending() { return afterWith_ ? flushException() : flushLicense(); }
  std::string result() const { return std::string(base::TrimSpace(out_)); }

 private:
  base::Status flushLicense() {
    if (pending_.empty()) return {};
    auto r = normalizeLicenseWords(pending_, budget_);
    if (!r) return base::Fail(r.error());
    if (!out_.empty() && !out_.ends_with('(')) out_ += ' ';
    out_ += *r;
    pending_.clear();
    return {};
  }
  base::Status flushException() {
    if (pending_.empty()) return {};
    std::string_view exc = lookupException(joinWords(pending_, "-"));
    if (exc.empty()) exc = lookupException(joinWords(pending_, " "));
    if (exc.empty()) return failLicense(joinWords(pending_, " "), ErrInvalidExceptionIdentifier);
    out_ += ' ';
    out_ += exc;
    pending_.clear();
    return {};
  }

  std::string out_;
  std::vector<std::string> pending_;
  bool afterWith_ = false;
  size_t budget_ = kWindowBudgetBytes;
};

base::Result<std::string> normalizeTokens(const std::vector<tokenForNorm>& tokens) {
  tokenNormalizer n;
  for (const tokenForNorm& t : tokens) {
    base::Status st;
    if (t.isOp) {
      st = n.handleOp(t.value);
    } else if (t.isParen) {
      st = n.handleParen(t.value);
    } else if (t.isPlus) {
      n.plus();
    } else {
      st = n.word(t.value);
    }
    if (!st) return base::Fail(st.error());
  }
  if (auto st = n.flushPending(); !st) return base::Fail(st.error());
  return n.result();
}

}  // namespace

base::Result<std::string> normalizeExpressionString(std::string_view text) {
  return normalizeTokens(tokenizeForNormalization(text));
}

}  // namespace tarnwick::spdx
