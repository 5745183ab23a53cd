// The process entry of the proxy program.
#include <string>
#include <vector>

#include "cmd/proxy/commands.h"
#include "core/membudget/allocator.h"

int main(int argc, char** argv) {
  tarnwick::membudget::ConfigureAllocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarnwick::cmd::Main(args);
}
