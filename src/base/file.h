#pragma once
// Whole files read into memory, memory a large file fills, and reads of
// mapped files that survive the file being cut short.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::base {

// Reads the whole file at path ("open <path>: <reason>" or "read <path>:
// <reason>" on failure). The file's size sizes the buffer once; a file that
// grows while it is read is read to its end all the same, and one that
// reports no size (a pipe, a file under /proc) is read until EOF.
Result<std::string> ReadFile(const std::string& path);

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages, where it gives them only on request. For memory about to be
// filled and then read through once: where every 4 KiB page costs a fault
// (and on a virtual machine a second, hidden one the first time a program
// touches a page the kernel filled), a large buffer in small pages costs
// more to fault in than to parse. Smaller ranges, and systems without huge
// pages, are left alone.
void AdviseHugePages(void* p, size_t bytes);

// An address range of bytes starting on a 2 MiB boundary, mapped with prot
// and no swap reserved (PROT_NONE keeps it a reservation to map over later);
// nullptr when the system will not give that much. The kernel backs only
// whole aligned 2 MiB pieces of a mapping with huge pages, so a large
// mapping that starts off a boundary loses up to 2 MiB at each end to small
// pages. Released with munmap.
char* MapHugeAligned(size_t bytes, int prot);

// Runs read(arg), which reads bytes of mapped, a shared mapping of a file,
// and returns true. Returns false instead, with read left where it was, when
// one of those bytes cannot be had: the file was cut short under the
// mapping, or its disk failed to give the page back. Either raises SIGBUS,
// which would otherwise end the process; only faults inside mapped, on the
// calling thread, while read runs, are caught, and any other still ends it
// as before. read is left by a jump: it must hold nothing that needs
// releasing (no lock, no allocation, no object with a destructor) and must
// not itself call ReadMapped.
bool ReadMapped(std::string_view mapped, void (*read)(void* arg), void* arg);

template <typename F>
bool ReadMapped(std::string_view mapped, F& read) {
  return ReadMapped(mapped, [](void* f) { (*static_cast<F*>(f))(); }, &read);
}

}  // namespace tarnwick::base
