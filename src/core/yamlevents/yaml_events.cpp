#include "core/yamlevents/yaml_events.h"

#include <algorithm>

#include "base/error.h"

namespace tarnwick::yamlevents {

EventStream::EventStream(std::string_view body) : body_(body) {
  if (body_.starts_with("\xEF\xBB\xBF")) bom_ = 3;
  ascii_ = std::none_of(body_.begin(), body_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  cursorByte_ = bom_;
  yaml_parser_initialize(&parser_);
  // UTF-16 input is refused by callers before this (the byte offsets assume
  // UTF-8); the parser drops a UTF-8 byte-order mark before it counts.
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(body_.data()), body_.size());
}

EventStream::~EventStream() {
  if (have_) yaml_event_delete(&ev_);
  yaml_parser_delete(&parser_);
}

base::Status EventStream::Next() {
  if (have_) yaml_event_delete(&ev_);
  have_ = false;
  if (!yaml_parser_parse(&parser_, &ev_)) {
    std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.context) problem = std::string(parser_.context) + " " + problem;
    return base::Fail(base::Errorf("yaml: line {}: {}", parser_.problem_mark.line + 1, problem));
  }
  have_ = true;
  return base::Ok();
}

// libyaml counts marks in characters (after a byte-order mark), so
// non-ASCII text is walked with a cursor that moves both ways.
size_t EventStream::ByteAt(const yaml_mark_t& m) {
  if (ascii_) return std::min(bom_ + m.index, body_.size());
  const size_t target = m.index;
  while (cursorChar_ < target && cursorByte_ < body_.size()) {
    const auto c = static_cast<unsigned char>(body_[cursorByte_]);
    cursorByte_ += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++cursorChar_;
  }
  while (cursorChar_ > target && cursorByte_ > bom_) {
    --cursorByte_;
    while (cursorByte_ > bom_ && (static_cast<unsigned char>(body_[cursorByte_]) & 0xC0) == 0x80) --cursorByte_;
    --cursorChar_;
  }
  cursorByte_ = std::min(cursorByte_, body_.size());
  return cursorByte_;
}

const unsigned char* EventStream::Anchor() const {
  switch (ev_.type) {
    case YAML_SCALAR_EVENT: return ev_.data.scalar.anchor;
    case YAML_SEQUENCE_START_EVENT: return ev_.data.sequence_start.anchor;
    case YAML_MAPPING_START_EVENT: return ev_.data.mapping_start.anchor;
    default: return nullptr;
  }
}

}  // namespace tarnwick::yamlevents
