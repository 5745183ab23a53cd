#pragma once
// The escapers of the UI, one per place a value can land in a page. A view
// record passes every outside text (package names, versions, licences,
// failure texts, configured addresses) through the one that fits where the
// template puts it; the template engine itself escapes nothing.
#include <string>
#include <string_view>

namespace tarnwick::web {

// Text between tags: & < > " ' become character references, so the value
// can also stand inside a quoted attribute without ending it.
std::string EscapeHTML(std::string_view s);

// A quoted attribute value: as EscapeHTML, and also the backtick (which old
// parsers took as a quote), "=" and NUL (as U+FFFD), so the value stays one
// attribute value whatever the quoting around it.
std::string EscapeAttr(std::string_view s);

// A URL to be put into href, src or content: kept when it is relative or
// its scheme is http, https or mailto; anything else (javascript:, data:,
// vbscript:, a scheme hidden behind entities or blanks) becomes
// "#unsafe-url", which goes nowhere. Then escaped as EscapeAttr.
std::string EscapeURLAttr(std::string_view url);

// One URL path segment: every byte but the unreserved ones (letters,
// digits, - . _ ~) percent-encoded, "/" included, so the result is the same
// segment in any URL and safe in any attribute or text.
std::string EscapePathSegment(std::string_view s);

// A JSON string literal (quotes included) to be placed inside a <script>:
// <, > and & as \u003c, \u003e, \u0026 so no "</script>" or "<!--" can
// appear, and U+2028 and U+2029 escaped so older engines do not end the
// line inside the literal.
std::string EscapeScriptString(std::string_view s);

// A JSON text already encoded (an object or list built in C++) made safe
// the same way for a <script>: the escapes above applied outside and
// inside its strings.
std::string EscapeScriptJSON(std::string_view json);

}  // namespace tarnwick::web
