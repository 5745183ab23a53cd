#pragma once
// Whether the test program runs under a sanitizer. Test sources compile the
// same in every build (the sanitizer build reuses their objects from the
// compiler cache), so they cannot ask the preprocessor; the support library
// is compiled with the sanitizers and answers for them.

namespace tarnwick::testing {

// AddressSanitizer: its shadow memory and its quarantine of freed blocks
// add to the resident size and the address space a test may bound.
bool UnderAddressSanitizer();
// AddressSanitizer or ThreadSanitizer.
bool UnderSanitizer();

}  // namespace tarnwick::testing
