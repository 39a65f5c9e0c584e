// Fixed errors of the download engines that callers tell apart by identity
// (core::Is), never by text; the texts are what the service sees.
#pragma once

#include "internal/core/error.h"

namespace loomcrest::download {

// "http_404": the source answered 404 Not Found.
extern const core::Error ErrHTTP404;

// "insufficient_space": the file does not fit in the free space of its
// folder. The job ends with it; the folder may still hold smaller files.
extern const core::Error ErrInsufficientSpace;

// "xdcc_filename_mismatch": the single value in the chain of every
// XDCCFilenameMismatchError (xdcc.h).
extern const core::Error ErrXDCCFilenameMismatch;

// "checksum_mismatch": the single value in the chain of every
// ChecksumMismatchError (checksum.h): the finished file failed its check.
extern const core::Error ErrChecksumMismatch;

// "xdcc_refused": the cause of "xdcc_refused: <the bot's text>", the error of
// a pack request the bot refused (unknown pack, duplicate, limits).
extern const core::Error ErrXDCCRefused;

}  // namespace loomcrest::download
