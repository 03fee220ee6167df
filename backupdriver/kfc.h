// User-buffer file I/O: page data moves between a bio's page and the I/O thread's staging buffer
// in its own process memory (user copies), and between that buffer and the COW file through the
// file's own read and write operations on the user address. The buffer also gathers consecutive
// writes and serves reads of its range.
// Concurrency: a user buffer belongs to one I/O thread and is used only by it, in its process;
// no lock is involved. Every function may sleep.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct user_buffer {
    unsigned long addr;  // user address of the buffer in the I/O thread's process
    int size;            // capacity in bytes
    int pos;             // valid bytes at the start of the buffer
    int used;
    int dirty;           // holds bytes not yet written to the file
    loff_t file_pos;     // file offset just past the last valid byte
};

// The smallest staging buffer accepted: one page.
inline constexpr int MIN_USER_BUFFER = 4096;

// Result conventions: the page-level calls (bvec_*) answer the bytes moved, which is the whole
// vector on success; bvec_to_file_f_op answers 0 for any failure (logged), and the buffered
// pair answers 0 for a refused buffer or a failed user copy and -1 for a failed file transfer.
// The buffer-level calls answer the bytes moved, or -1 (flush_ub: also 0 when there was nothing
// to write); buf_to_file_f_op answers the bytes moved, or 0 on failure (logged).

// Moves one vector between its page and the COW file at `pos` through ub (rw 1: write, 0:
// read); any other rw is refused.
int bvec_to_file_f_op(int rw, file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
// Writes the vector into the buffer (flushing first when it does not extend the buffered range).
int bvec_buffered_write(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
// Reads the vector from the buffer, filling the buffer from the file first when needed.
int bvec_buffered_read(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
// Writes the buffer's dirty bytes to the file (a failure drops them); reset empties the buffer.
int flush_ub(file* f, user_buffer* ub, int reset);
// Fills the buffer from the file at `pos`, at least `size` bytes (after a flush of dirty bytes).
int populate_ub(file* f, user_buffer* ub, loff_t pos, int size);
// One call of the file's read or write operation on user address m_buf with the user address
// limit: the bytes moved when they are all `s` or at least `need`, else 0 (logged).
long buf_to_file_f_op(int rw, file* f, unsigned long m_buf, loff_t pos, long s, long need);
// Drops the driver's reference on f (null is fine; a file without a dentry is only logged).
void kernel_close_file(file* f);

}  // namespace vsm
