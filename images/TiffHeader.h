#pragma once

#include "images/ImageHeader.h"

namespace tamrel {

// True when `file` starts with a TIFF header's byte order, "II" (least significant byte first)
// or "MM" (most significant first), and version in that order: 42 for a classic TIFF file, 43
// for a BigTIFF file.
bool isTiffFile(const FileBytes& file);

// A TIFF file's largest page, classic or BigTIFF, from the chain of image file directories
// (IFDs) that the file header starts: the width and length of each page (tags 256 and 257) and
// the bits of its first sample (tag 258; 1 when the tag is absent, unknown when its value lies
// past the file's end). The size and bits reported are those of the page of most pixels, so
// that a page beyond the pixel limit is found wherever it is in the file; the bits are the
// first page's when no page declares both sizes. `pages` counts the IFDs walked.
//
// The walk ends at a next-IFD offset of 0, at an IFD walked before (a loop), or, to bound the
// work on a crafted file, after 65536 IFDs or 4194304 entries in all. An IFD, or a value of one
// of the tags read, that lies past the file's end marks the file truncated; the walk ends at
// such an IFD. Bytes that are no TIFF file, or a BigTIFF file of offsets other than 8 bytes,
// give a header without a size and with 0 pages.
ImageHeader readTiffHeader(const FileBytes& file);

}  // namespace tamrel
