/*
 * Answers from the support library's own build flags whether AddressSanitizer or ThreadSanitizer
 * is compiled in.
 */
#include "support/sanitizers.h"

namespace tarnwick::testing {

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

bool UnderSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return UnderAddressSanitizer();
#endif
}

}  // namespace tarnwick::testing
