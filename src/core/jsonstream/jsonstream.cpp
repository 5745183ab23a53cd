/*
 * Copies a JSON object from a Decoder to a Writer one member at a time. copyObject reads the
 * opening brace, then for each key builds a Member sharing the decoder and one objectWriter, runs
 * the callback, and copies the value unchanged when the callback took nothing. Member::Object
 * recurses into copyObject for a nested object, where null is also accepted.
 */
#include "core/jsonstream/jsonstream.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::jsonstream {

// Declared ahead so Member::Object can call it.
base::Status copyObject(Decoder& dec, base::Writer& w, const MemberFunc& fn, bool nested);

// Only a written key sets wrote, so dropping the first member leaves no leading comma; a later key
// "a" comes out as ,"a":.
base::Status objectWriter::key(std::string_view k) {
  std::string head;
  head.reserve(k.size() + 4);
  if (wrote) head.push_back(',');
  base::AppendJSONString(head, k, /*escape_html=*/false);
  head.push_back(':');
  wrote = true;
  return base::WriteAll(w_, head);
}

base::Result<std::string> Member::Raw() {
  if (consumed_) return base::Fail(errValueConsumed);
  consumed_ = true;
  return dec_.RawValue();
}

base::Status Member::Write(std::string_view raw) {
  if (!consumed_) return base::Fail(errWriteBeforeRead);
  if (auto st = ow_.key(Key); !st) return st;
  return base::WriteAll(ow_.w_, raw);
}

base::Status Member::Copy() {
  auto raw = Raw();
  if (!raw) return base::Fail(raw.error());
  return Write(*raw);
}

base::Status Member::Object(const MemberFunc& fn) {
  if (consumed_) return base::Fail(errValueConsumed);
  consumed_ = true;
  if (auto st = ow_.key(Key); !st) return st;
  return copyObject(dec_, ow_.w_, fn, /*nested=*/true);
}

base::Status copyObject(Decoder& dec, base::Writer& w, const MemberFunc& fn, bool nested) {
  auto open = dec.Next();
  if (!open) return base::Fail(open.error());
  if (nested && open->kind == TokenKind::Null) return base::WriteAll(w, "null");
  if (open->kind != TokenKind::Delim || open->delim != '{') return base::Fail(errStreamNotObject);
  if (auto st = base::WriteAll(w, "{"); !st) return st;
  objectWriter ow(w);
  while (dec.More()) {
    auto key = dec.Next();
    if (!key) return base::Fail(key.error());
    if (key->kind != TokenKind::String) {
      return base::Fail(fmt::format("object key is {}, not a string", key->TypeName()));
    }
    Member m(std::move(key->text), dec, ow);
    if (auto st = fn(m); !st) return st;
    if (!m.consumed_) {
      if (auto st = m.Copy(); !st) return st;
    }
  }
  auto close = dec.Next();
  if (!close) return base::Fail(close.error());
  return base::WriteAll(w, "}");
}

// The top-level object must be followed by the clean end of input; any further token, even a
// second value, fails.
base::Status CopyObject(Decoder& dec, base::Writer& w, const MemberFunc& fn) {
  if (auto st = copyObject(dec, w, fn, /*nested=*/false); !st) return st;
  auto next = dec.Next();
  if (next) return base::Fail("unexpected data after the top-level object");
  if (base::Is(next.error(), base::ErrEOF)) return base::Ok();
  return base::Fail(next.error());
}

}  // namespace tarnwick::jsonstream
