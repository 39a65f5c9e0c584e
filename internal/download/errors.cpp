/*
 * Creates the shared download error values once for the whole program.
 */
#include "internal/download/errors.h"

namespace loomcrest::download {

// These consts get external linkage from the header's extern declarations; without one, a const
// stays local to this source.
const core::Error ErrHTTP404 = core::NewError("http_404");
const core::Error ErrInsufficientSpace = core::NewError("insufficient_space");
const core::Error ErrXDCCFilenameMismatch = core::NewError("xdcc_filename_mismatch");
const core::Error ErrChecksumMismatch = core::NewError("checksum_mismatch");
const core::Error ErrXDCCRefused = core::NewError("xdcc_refused");

}  // namespace loomcrest::download
