#pragma once
// The file-system errors that several subsystems report and test by
// identity: a missing file, use of a closed file, and an operation a file or
// stream does not support.
#include "base/error.h"

namespace tarnwick::base {

inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrClosed = Error::New("file already closed");
inline const Error ErrUnsupported = Error::New("unsupported operation");

}  // namespace tarnwick::base
