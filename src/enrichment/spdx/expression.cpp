#include "enrichment/spdx/expression.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "enrichment/spdx/registry.h"

namespace tarnwick::spdx {
namespace {

// Measured after trimming; 1 << 20 is 1,048,576 bytes, and longer text is refused before any
// parsing.
constexpr size_t kMaxExpressionBytes = 1 << 20;
// Bounds nested parentheses, the only construct the parser handles by recursion.
constexpr int kMaxDepth = 256;

// ---- tree walks without recursion ----

// Moves the children of an operator node out so that the caller's stack,
// not the call stack, holds them while they are destroyed.
void detachChildren(Expression& e, std::vector<ExpressionPtr>& out) {
  // Null sides are skipped, so a node whose children were already taken adds nothing.
  if (e.kind() == Expression::Kind::And) {
    auto& a = static_cast<AndExpression&>(e);
    if (a.Left) out.push_back(std::move(a.Left));
    if (a.Right) out.push_back(std::move(a.Right));
  } else if (e.kind() == Expression::Kind::Or) {
    auto& o = static_cast<OrExpression&>(e);
    if (o.Left) out.push_back(std::move(o.Left));
    if (o.Right) out.push_back(std::move(o.Right));
  }
}

// Run from the operator destructors: the root's children are taken before its members go, and each
// popped node loses its children before it leaves scope, so its own destructor finds nothing to
// recurse into.
void destroyIteratively(Expression& root) {
  std::vector<ExpressionPtr> pending;
  detachChildren(root, pending);
  while (!pending.empty()) {
    ExpressionPtr e = std::move(pending.back());
    pending.pop_back();
    detachChildren(*e, pending);
  }  // each e now dies without children
}

// Precondition: e is an And or Or node; callers check isOperator first.
std::pair<const Expression*, const Expression*> children(const Expression& e) {
  if (e.kind() == Expression::Kind::And) {
    const auto& a = static_cast<const AndExpression&>(e);
    return {a.Left.get(), a.Right.get()};
  }
  const auto& o = static_cast<const OrExpression&>(e);
  return {o.Left.get(), o.Right.get()};
}

bool isOperator(const Expression* e) {
  return e->kind() == Expression::Kind::And || e->kind() == Expression::Kind::Or;
}

void appendLeaf(std::string& out, const Expression& e) {
  switch (e.kind()) {
    case Expression::Kind::License: {
      const auto& l = static_cast<const License&>(e);
      out += l.ID;
      // The plus is printed as stored, unlike ExtractLicenses, which leaves it off after an
      // "-or-later" identifier.
      if (l.Plus) out += '+';
      if (!l.Exception.empty()) {
        out += " WITH ";
        out += l.Exception;
      }
      break;
    }
    case Expression::Kind::LicenseRef: {
      const auto& r = static_cast<const LicenseRef&>(e);
      if (!r.DocumentRef.empty()) {
        out += "DocumentRef-";
        out += r.DocumentRef;
        out += ":LicenseRef-";
      } else {
        out += "LicenseRef-";
      }
      out += r.Ref;
      break;
    }
    case Expression::Kind::SpecialValue: out += static_cast<const SpecialValue&>(e).Value; break;
    default: break;
  }
}

// Whether a side of an operator of kind parent is written in parentheses.
bool needsParens(Expression::Kind parent, const Expression& side) {
  // Under AND only an OR side is bracketed; under OR, an AND side and a licence with an exception
  // are, so Or(MIT, Apache-2.0 WITH X) prints "MIT OR (Apache-2.0 WITH X)". A side of the same
  // operator stays bare and reparses left-associatively to the same meaning.
  if (parent == Expression::Kind::And) return side.kind() == Expression::Kind::Or;
  if (side.kind() == Expression::Kind::And) return true;
  return side.kind() == Expression::Kind::License && !static_cast<const License&>(side).Exception.empty();
}

// ---- lexer ----

enum class tokenKind { Identifier, LicenseRef, DocumentRef, And, Or, With, Plus, LeftParen, RightParen, End };

struct token {
  tokenKind kind = tokenKind::End;
  std::string_view value;
};

class lexer {
 public:
  explicit lexer(std::string_view in) : in_(in) {}
  token next() {
    // spaceAt gives the length of the space at pos_, 0 when none, so all leading space is skipped.
    while (pos_ < in_.size()) {
      size_t n = spaceAt(in_, pos_);
      if (n == 0) break;
      pos_ += n;
    }
    if (pos_ >= in_.size()) return {tokenKind::End, {}};
    char c = in_[pos_];
    if (c == '(') return single(tokenKind::LeftParen);
    if (c == ')') return single(tokenKind::RightParen);
    if (c == '+') return single(tokenKind::Plus);
    size_t start = pos_;
    // A word runs to the next parenthesis, plus or space, so "MIT+" lexes as Identifier "MIT" then
    // Plus.
    while (pos_ < in_.size()) {
      char b = in_[pos_];
      if (b == '(' || b == ')' || b == '+' || spaceAt(in_, pos_) > 0) break;
      ++pos_;
    }
    std::string_view w = in_.substr(start, pos_ - start);
    // Keywords match in any case and carry the upper-case spelling; other tokens view the input,
    // which must outlive the parser.
    if (base::EqualFoldASCII(w, "AND")) return {tokenKind::And, "AND"};
    if (base::EqualFoldASCII(w, "OR")) return {tokenKind::Or, "OR"};
    if (base::EqualFoldASCII(w, "WITH")) return {tokenKind::With, "WITH"};
    if (hasPrefixFold(w, "DocumentRef-")) return {tokenKind::DocumentRef, w};
    if (hasPrefixFold(w, "LicenseRef-")) return {tokenKind::LicenseRef, w};
    return {tokenKind::Identifier, w};
  }

 private:
  token single(tokenKind k) {
    token t{k, in_.substr(pos_, 1)};
    ++pos_;
    return t;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

// ---- parser ----

class parser {
 public:
  // Reads the first token, so cur_ always holds the next unconsumed one.
  explicit parser(std::string_view in) : lex_(in) { advance(); }
  // The deepest nesting of parentheses met.
  int maxDepth() const { return maxDepth_; }

  base::Result<ExpressionPtr> parse() {
    auto e = parseExpression();
    if (!e) return e;
    // Input left after a full expression, as in "MIT )", is reported with the stray token.
    if (cur_.kind != tokenKind::End) return base::Failf("{}: {}", ErrUnexpectedToken, cur_.value);
    return e;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  base::Result<ExpressionPtr> parseExpression() {
    auto left = parseAndTerm();
    if (!left) return left;
    while (cur_.kind == tokenKind::Or) {
      advance();
      auto right = parseAndTerm();
      if (!right) return right;
      // Chains fold to the left: "A OR B OR C" becomes Or(Or(A, B), C).
      left = std::make_unique<OrExpression>(std::move(*left), std::move(*right));
    }
    return left;
  }

  base::Result<ExpressionPtr> parseAndTerm() {
    auto left = parseWithTerm();
    if (!left) return left;
    while (cur_.kind == tokenKind::And) {
      advance();
      auto right = parseWithTerm();
      if (!right) return right;
      left = std::make_unique<AndExpression>(std::move(*left), std::move(*right));
    }
    return left;
  }

  base::Result<ExpressionPtr> parseWithTerm() {
    auto atom = parseAtom();
    if (!atom || cur_.kind != tokenKind::With) return atom;
    // A bracketed group or a reference takes no exception: "(A OR B) WITH X" fails here.
    if ((*atom)->kind() != Expression::Kind::License) {
      return base::Failf("{}: WITH can only follow a license", ErrUnexpectedToken);
    }
    advance();
    if (cur_.kind != tokenKind::Identifier) {
      return base::Failf("{}: expected exception after WITH", ErrMissingOperand);
    }
    // An empty result means the exception is unknown; otherwise the registry spelling replaces
    // what was written.
    std::string_view exc = lookupException(cur_.value);
    if (exc.empty()) return base::Failf("{}: {}", ErrInvalidExceptionIdentifier, cur_.value);
    static_cast<License&>(**atom).Exception = std::string(exc);
    advance();
    return atom;
  }

  base::Result<ExpressionPtr> parseAtom() {
    switch (cur_.kind) {
      case tokenKind::Identifier: return parseLicenseAtom();
      case tokenKind::LicenseRef:
      case tokenKind::DocumentRef: return parseLicenseReference();
      case tokenKind::LeftParen: {
        // depth_ counts the parentheses currently open; 256 levels pass and the 257th fails.
        if (++depth_ > kMaxDepth) return base::Fail(ErrExpressionTooLarge);
        maxDepth_ = std::max(maxDepth_, depth_);
        advance();
        auto inner = parseExpression();
        if (!inner) return inner;
        if (cur_.kind != tokenKind::RightParen) return base::Fail(ErrUnbalancedParentheses);
        advance();
        --depth_;
        return inner;
      }
      case tokenKind::End: return base::Fail(ErrMissingOperand);
      default: return base::Failf("{}: {}", ErrUnexpectedToken, cur_.value);
    }
  }

  base::Result<ExpressionPtr> parseLicenseAtom() {
    std::string_view v = cur_.value;
    // NONE and NOASSERTION match in any case and are stored upper-case.
    if (base::EqualFoldASCII(v, "NONE") || base::EqualFoldASCII(v, "NOASSERTION")) {
      auto s = std::make_unique<SpecialValue>(base::ToUpperASCII(v));
      advance();
      return s;
    }
    std::string_view id = lookupLicense(v);
    // lookupLicense gives the registry's spelling, or empty for an unknown identifier.
    if (id.empty()) return base::Failf("{}: {}", ErrInvalidLicenseIdentifier, v);
    auto l = std::make_unique<License>();
    l->ID = std::string(id);
    advance();
    if (cur_.kind == tokenKind::Plus) {
      l->Plus = true;
      advance();
    }
    return l;
  }

  base::Result<ExpressionPtr> parseLicenseReference() {
    std::string_view word = cur_.value;
    auto ref = std::make_unique<LicenseRef>();
    bool document = cur_.kind == tokenKind::DocumentRef;
    if (!document) {
      // 11 is the length of "LicenseRef-", so Ref keeps what follows it.
      ref->Ref = std::string(word.substr(11));
    } else {
      // 12 is the length of "DocumentRef-"; the separator after it is searched without regard to
      // case.
      std::string_view rest = word.substr(12);
      size_t sep = std::string_view::npos;
      constexpr std::string_view kSep = ":LicenseRef-";
      for (size_t i = 0; i + kSep.size() <= rest.size(); ++i) {
        if (base::EqualFoldASCII(rest.substr(i, kSep.size()), kSep)) {
          sep = i;
          break;
        }
      }
      if (sep == std::string_view::npos) {
        ref->Ref = std::string(word);
      } else {
        ref->DocumentRef = std::string(rest.substr(0, sep));
        ref->Ref = std::string(rest.substr(sep + kSep.size()));
      }
    }
    bool valid = validIdentifier(ref->Ref) &&
                 (document ? validIdentifier(ref->DocumentRef) : ref->DocumentRef.empty());
    if (!valid) return base::Failf("{}: {}", ErrInvalidLicenseIdentifier, word);
    advance();
    return ref;
  }

  lexer lex_;
  token cur_;
  int depth_ = 0;
  int maxDepth_ = 0;
};

int nestingOf(std::string_view text) {
  int depth = 0, deepest = 0;
  for (char c : text) {
    // Counts raw parentheses; it is only given canonical text, whose parentheses balance.
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  return deepest;
}

// upgradeParsedGPL rewrites deprecated GNU identifiers in the leaves.
void upgradeParsedGPL(Expression& root) {
  std::vector<Expression*> stack{&root};
  while (!stack.empty()) {
    Expression* e = stack.back();
    stack.pop_back();
    if (isOperator(e)) {
      auto [l, r] = children(*e);
      stack.push_back(const_cast<Expression*>(r));
      stack.push_back(const_cast<Expression*>(l));
      continue;
    }
    if (e->kind() != Expression::Kind::License) continue;
    auto& lic = static_cast<License&>(*e);
    // The plus goes into the text given to upgradeGPL; when that rewrites it, the result replaces
    // the identifier whole and Plus is cleared, so no second plus is printed.
    std::string written = lic.Plus ? lic.ID + "+" : lic.ID;
    std::string up = upgradeGPL(written);
    if (up != written) {
      lic.ID = std::move(up);
      lic.Plus = false;
    }
  }
}

}  // namespace

std::unexpected<base::Error> failLicense(std::string license, const base::Error& err) {
  std::string text = err.Message() + ": " + license;
  // The message is err's followed by the licence text; the payload keeps both for callers that
  // inspect them.
  return base::Fail(base::Error::WithPayload(std::move(text), LicenseError{std::move(license), err}, {err}));
}

AndExpression::~AndExpression() { destroyIteratively(*this); }
OrExpression::~OrExpression() { destroyIteratively(*this); }

std::string Expression::String() const {
  // Each frame is a node and how far its text has been written: 0 before
  // the left side, 1 between the sides, 2 after the right side.
  struct frame {
    const Expression* e;
    int stage;
    bool parens;
  };
  std::string out;
  // For And(MIT, Or(A, B)) the stages write "MIT", then " AND ", then "(A OR B)", as an OR under
  // AND is bracketed.
  std::vector<frame> stack{{this, 0, false}};
  while (!stack.empty()) {
    frame& f = stack.back();
    if (!isOperator(f.e)) {
      if (f.parens) out += '(';
      appendLeaf(out, *f.e);
      if (f.parens) out += ')';
      stack.pop_back();
      continue;
    }
    auto [l, r] = children(*f.e);
    Kind k = f.e->kind();
    if (f.stage == 0) {
      if (f.parens) out += '(';
      // The stage is set before push_back, which may reallocate and leave f dangling.
      f.stage = 1;
      stack.push_back({l, 0, needsParens(k, *l)});
    } else if (f.stage == 1) {
      out += k == Kind::And ? " AND " : " OR ";
      f.stage = 2;
      stack.push_back({r, 0, needsParens(k, *r)});
    } else {
      if (f.parens) out += ')';
      stack.pop_back();
    }
  }
  return out;
}

// Unlike ExtractLicenses: bare IDs with no plus or exception, duplicates kept, references in
// canonical text.
std::vector<std::string> Expression::Licenses() const {
  std::vector<std::string> out;
  std::vector<const Expression*> stack{this};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case Kind::And:
      case Kind::Or: {
        auto [l, r] = children(*e);
        stack.push_back(r);
        stack.push_back(l);
        break;
      }
      case Kind::License: out.push_back(static_cast<const License*>(e)->ID); break;
      case Kind::LicenseRef: out.push_back(e->String()); break;
      case Kind::SpecialValue: break;
    }
  }
  return out;
}

base::Result<ExpressionPtr> parseStrict(std::string_view text) {
  parser p(text);
  auto tree = p.parse();
  if (!tree) return tree;
  // Deprecated GNU identifiers are upgraded before any text is made from the tree.
  upgradeParsedGPL(**tree);
  // The canonical text sets parentheses only where the input needed them,
  // plus one pair around a licence with an exception inside OR, so it can
  // nest one level deeper than the input did. A tree whose text would not
  // parse again is refused, so that every text stored from a tree stays
  // readable.
  if (p.maxDepth() >= kMaxDepth && nestingOf((*tree)->String()) > kMaxDepth) {
    // maxDepth() reaches kMaxDepth only when the input used all 256 levels, so shallower input
    // skips the extra print.
    return base::Fail(ErrExpressionTooLarge);
  }
  return tree;
}

base::Result<ExpressionPtr> Parse(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(ErrEmptyExpression);
  if (text.size() > kMaxExpressionBytes) return base::Fail(ErrExpressionTooLarge);
  // The strict error is dropped; a failure from here comes from the rewrite or the second parse.
  if (auto tree = parseStrict(text)) return tree;
  auto rewritten = normalizeExpressionString(text);
  if (!rewritten) return base::Fail(rewritten.error());
  return parseStrict(*rewritten);
}

// The same as Parse, which already falls back to the rewrite.
base::Result<ExpressionPtr> ParseLax(std::string_view text) { return Parse(text); }

base::Result<std::string> NormalizeExpressionLax(std::string_view text) {
  auto tree = Parse(text);
  if (!tree) return base::Fail(tree.error());
  return (*tree)->String();
}

}  // namespace tarnwick::spdx
