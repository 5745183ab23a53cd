#pragma once
// Peak resident memory of this process, for bounding what hostile input
// makes a reader hold.
#include <fstream>
#include <string>

namespace tarnwick::archives::testing {

// Resets the peak to the current size.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tarnwick::archives::testing
