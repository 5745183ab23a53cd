#pragma once
// A block parsed once into pieces (literal text, line ends, values and
// sections) and rendered over a Record by walking them: for a block drawn
// on every request, where the library's generic render costs more than
// writing the block's bytes. The output is the library's, byte for byte:
// the same tags, the same lookup through enclosing sections, and the same
// rule that drops a line holding only a section tag and blanks.
//
// Only the tags the UI's blocks use are taken: values ({{x}}, {{{x}}},
// {{&x}}), sections, inverted sections and comments. Partials are put in
// place before parsing; a set-delimiter tag, a partial left in the text or
// a dotted name is refused, and the block then renders through the library
// only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "web/ui/record.h"

namespace tarnwick::web {

class CompiledTemplate {
 public:
  // Fails with the library's reading of the text for a malformed template
  // and with "not compiled: <tag>" for a tag outside the ones above.
  static base::Result<CompiledTemplate> Compile(std::string text);

  // Appends the block rendered over data to out.
  void Render(std::string& out, const Record& data) const;

 private:
  enum class op : uint8_t { text, newline, value, section, inverted };
  struct piece {
    op what;
    uint32_t off, len;  // text within literals_, a tag's name within text_
    uint32_t end = 0;   // a section's pieces are those before end
    // Text: the bytes after the last line break it holds, or kNoBreak.
    uint32_t tail = kNoBreak;
  };
  static constexpr uint32_t kNoBreak = UINT32_MAX;
  class renderer;

  void join();
  void joinRange(const std::vector<piece>& in, const std::vector<bool>& check, size_t begin, size_t end);

  std::string text_;
  std::string literals_;
  std::vector<piece> pieces_;
};

}  // namespace tarnwick::web
