// Fixed errors of the download engines that callers tell apart by identity
// (core::Is), never by text; the texts are what the service sees.
#pragma once

#include "internal/core/error.h"

namespace loomcrest::download {

// "http_404": the source answered 404 Not Found.
extern const core::Error ErrHTTP404;

// "xdcc_filename_mismatch": the single value in the chain of every
// XDCCFilenameMismatchError (xdcc.h).
extern const core::Error ErrXDCCFilenameMismatch;

}  // namespace loomcrest::download
