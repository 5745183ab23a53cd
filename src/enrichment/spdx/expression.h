#pragma once
// SPDX licence expressions: the identifier registry, the expression tree
// with its canonical text, the strict parser and the lax rewrite that maps
// free-form licence names ("Apache License 2.0", "GPLv3") to identifiers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::spdx {

inline const base::Error ErrEmptyExpression = base::Error::New("empty expression");
inline const base::Error ErrExpressionTooLarge = base::Error::New("expression too large");
inline const base::Error ErrUnexpectedToken = base::Error::New("unexpected token");
inline const base::Error ErrMissingOperand = base::Error::New("missing operand");
inline const base::Error ErrUnbalancedParentheses = base::Error::New("unbalanced parentheses");
inline const base::Error ErrInvalidLicenseIdentifier = base::Error::New("invalid license identifier");
inline const base::Error ErrInvalidExceptionIdentifier = base::Error::New("invalid exception identifier");
inline const base::Error ErrInvalidLicense = base::Error::New("invalid license");

// LicenseError names the licence text that a rewrite could not resolve. It
// travels as the payload of an error whose text is "<Err>: <License>" and
// which wraps Err, so base::Is(err, ErrInvalidLicenseIdentifier) holds and
// base::As<LicenseError>(err) recovers the text.
struct LicenseError {
  std::string License;
  base::Error Err;
};

// A node of a parsed expression. Trees can be as deep as the expression is
// long (a chain of OR is left-deep), so every walk over them, destruction
// included, runs on an explicit stack rather than by recursion.
class Expression {
 public:
  enum class Kind { License, LicenseRef, And, Or, SpecialValue };
  explicit Expression(Kind kind) : kind_(kind) {}
  virtual ~Expression() = default;
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  Kind kind() const { return kind_; }
  // The licence texts of the subtree, left to right, repeats included: a
  // licence's ID alone, a reference's canonical text, nothing for NONE.
  std::vector<std::string> Licenses() const;
  // The canonical text of the subtree.
  std::string String() const;

 private:
  Kind kind_;
};
using ExpressionPtr = std::unique_ptr<Expression>;

struct License final : Expression {
  License() : Expression(Kind::License) {}
  std::string ID;         // canonical licence identifier
  bool Plus = false;      // written with a trailing "+"
  std::string Exception;  // canonical exception identifier, or empty
};

struct LicenseRef final : Expression {
  LicenseRef() : Expression(Kind::LicenseRef) {}
  std::string DocumentRef;  // empty for a plain licence reference
  // The name behind "LicenseRef-" (a member cannot share its class's name).
  std::string Ref;
};

struct AndExpression final : Expression {
  AndExpression(ExpressionPtr l, ExpressionPtr r) : Expression(Kind::And), Left(std::move(l)), Right(std::move(r)) {}
  ~AndExpression() override;
  ExpressionPtr Left, Right;
};

struct OrExpression final : Expression {
  OrExpression(ExpressionPtr l, ExpressionPtr r) : Expression(Kind::Or), Left(std::move(l)), Right(std::move(r)) {}
  ~OrExpression() override;
  ExpressionPtr Left, Right;
};

struct SpecialValue final : Expression {
  explicit SpecialValue(std::string v) : Expression(Kind::SpecialValue), Value(std::move(v)) {}
  std::string Value;  // "NONE" or "NOASSERTION"
};

// Parse reads a licence expression. Text that the strict grammar rejects is
// rewritten once by the lax normaliser and parsed again; the error of the
// last attempt is returned. Deprecated GNU identifiers come back upgraded
// ("GPL-2.0" as "GPL-2.0-only").
base::Result<ExpressionPtr> Parse(std::string_view text);
// ParseLax is Parse.
base::Result<ExpressionPtr> ParseLax(std::string_view text);

// NormalizeExpressionLax is the canonical text of Parse's tree.
base::Result<std::string> NormalizeExpressionLax(std::string_view text);

// Normalize maps one free-form licence name or identifier to one identifier
// on the SPDX licence list (possibly followed by "+"), and a text holding
// AND, OR or WITH to the canonical text of its expression; anything else
// fails with ErrInvalidLicense.
base::Result<std::string> Normalize(std::string_view text);

}  // namespace tarnwick::spdx
