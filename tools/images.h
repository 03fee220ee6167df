// What vsm reads of the user's own image files before it boots anything: the partition table,
// as the emulated kernel will find it, to choose the device to back up. (The restore subcommand,
// which turns a delta backup back into a full image with its chain of bases, lives beside it:
// add_restore_command in commands.h.)
#pragma once

#include <string>

namespace vsmtool {

// The partition to back up: `requested` itself (0: the whole disk), or with -1 the lowest
// numbered partition that is not an extended container (0 when the image has none). -1 with a
// message in *error when the image has no such partition or the partition is an extended
// container. An image whose first sector cannot be read is left to the boot to refuse (with the
// kernel's reason): `requested` (0 for -1) is answered. *has_table tells whether the image has a
// partition table; *warning (else empty) says when the partition chosen runs past the image's
// end, so that the kernel gives it only the part that is there.
// Whether `image` is a regular file, the only kind the image-file disk attaches; false with
// "cannot attach IMAGE as a disk: it is a FIFO, not a regular file" (and the like) in *error.
// It looks without opening: an open of a FIFO would wait for a writer.
bool regular_image(const std::string& image, std::string* error);

// "a FIFO, not a regular file" and the like, for a file of the st_mode `mode` that is no
// regular file.
std::string not_regular_words(unsigned mode);

int choose_partition(const std::string& image, int requested, bool* has_table,
                     std::string* error, std::string* warning);

// The disk of an image ends at its last whole sector: for an image whose size is not a multiple
// of 512, the words that say so ("the last N bytes of IMAGE are not a whole sector ..."), to be
// followed by what the run does without them; empty otherwise.
std::string partial_sector_words(const std::string& image);

}  // namespace vsmtool
