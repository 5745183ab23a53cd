#pragma once
// libyaml parser events over a document held in memory, with the parser's
// marks turned into byte offsets. Both readers of YAML documents that must
// see positions or that must bound what aliases expand to (the Helm index
// rewrite, the chart repository client) read the document through this one
// layer rather than through a tree decoder.
//
//   yamlevents::EventStream s(body);
//   while (s.Next() && s.Type() != YAML_STREAM_END_EVENT) { ... }
#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::yamlevents {

class EventStream {
 public:
  explicit EventStream(std::string_view body);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event; a syntax error reads "yaml: line N: <problem>".
  base::Status Next();

  const yaml_event_t& Event() const { return ev_; }
  yaml_event_type_t Type() const { return ev_.type; }

  // Byte offsets of a mark, and of the current event's start and end.
  size_t ByteAt(const yaml_mark_t& m);
  size_t Start() { return ByteAt(ev_.start_mark); }
  size_t End() { return ByteAt(ev_.end_mark); }

  // The current scalar's text (empty for other events); valid until Next.
  std::string_view ScalarView() const {
    if (ev_.type != YAML_SCALAR_EVENT) return {};
    return {reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length};
  }
  std::string ScalarText() const { return std::string(ScalarView()); }
  // The anchor the current node defines, or null.
  const unsigned char* Anchor() const;

 private:
  std::string_view body_;
  yaml_parser_t parser_{};
  yaml_event_t ev_{};
  bool have_ = false;
  size_t bom_ = 0;
  bool ascii_ = true;
  size_t cursorChar_ = 0;
  size_t cursorByte_ = 0;
};

}  // namespace tarnwick::yamlevents
