#pragma once
// Composer (PHP) versions: the parsed form used for ordering, branch versions
// ("dev-" names), validity, and the canonical texts from which Composer
// constraint bounds are built.
//
// The grammar of a numeric version, case-insensitive:
//   v? N(.N){0,3} ( [-._]? WORD ( [.-]? N([.-]N)* )? )? ( +BUILD )?
// WORD is one of the stability words below; BUILD is any text without
// white space and is ignored.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::vers::detail {

// Stability ranks, lowest first.
enum composerStability : int {
  composerStabilityDev = 0,     // dev
  composerStabilityAlpha = 1,   // a, alpha
  composerStabilityBeta = 2,    // b, beta
  composerStabilityRC = 3,      // rc
  composerStabilityStable = 4,  // stable, or no word
  composerStabilityPatch = 5,   // p, pl, patch
};

struct composerVersion {
  std::array<std::string_view, 4> release{"0", "0", "0", "0"};  // digit texts; "0" when omitted
  int stability = composerStabilityStable;
  std::string_view stabilityNumber;  // as written after the word ("2", "1.2-3"); empty when none
};

// Trims white space and reads a numeric version. No value for branch
// versions, unknown stability words or text outside the grammar. The views
// point into text.
std::optional<composerVersion> parseComposerVersion(std::string_view text);

// Stability numbers split at "-" and ".", compared piece by piece as numbers
// (a missing piece counts as 0).
int compareComposerNumbers(std::string_view a, std::string_view b);

// A branch version: after trimming, longer than four bytes and beginning with
// "dev-" in any letter case (dev-master). It has no numeric form.
bool isComposerBranchVersion(std::string_view v);

// Branch versions sort below numeric ones; unreadable texts compare as
// lower-cased text.
int compareComposer(std::string_view a, std::string_view b);
// A numeric version, a branch version or a numbered branch (1.2.x-dev).
bool validComposerVersion(std::string_view v);

// The text trimmed, without a leading "v" or "V" that is followed by a digit.
std::string_view normalizeComposerLower(std::string_view v);
// Pads the numbers with "0" to at least three, strips leading zeros from
// each and joins them with ".".
std::string completeComposerRelease(std::span<const std::string_view> numbers);
// The canonical numeric version: 1.0RC2 gives 1.0.0-RC2, v1.2-b.1 gives
// 1.2.0-beta1, 01.02 gives 1.2.0. defaultWord is used when the text carries
// no stability word (empty for none). No value for unreadable text.
std::optional<std::string> canonicalComposerNumericVersion(std::string_view text, std::string_view defaultWord);
// The release numbers as written (one to four), for a readable version.
std::optional<std::vector<std::string>> composerReleaseParts(std::string_view text);
// Whether the text (after normalizeComposerLower) carries a stability word.
bool hasComposerStability(std::string_view text);

// A numbered branch such as 1.2.x-dev stands for the highest versions of its
// line: 1.2.9999999.9999999-dev.
struct composerDevBound {
  std::string bound;
  std::array<std::string, 4> parts;
};
std::optional<composerDevBound> composerDevWildcardBound(std::string_view text);

}  // namespace tarnwick::vers::detail
