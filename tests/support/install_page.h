#pragma once
// Reading the install page the way a user copies from it: the code blocks
// of one entry, as text (markup removed, entities decoded), so tests run
// exactly the lines the page shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace testsupport {

// The text of every <pre><code> block in markup, in order, entities decoded.
std::vector<std::string> CodeBlocks(std::string_view markup);

// The code blocks of the entry with this id ("go", "cargo", ...) on the
// /ui/install page served at 127.0.0.1:port.
tarnwick::base::Result<std::vector<std::string>> InstallPageBlocks(uint16_t port, std::string_view id);

// The first line of blocks that starts with prefix; empty when none does.
std::string LineStartingWith(const std::vector<std::string>& blocks, std::string_view prefix);

}  // namespace testsupport
