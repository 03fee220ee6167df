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

int bvec_to_file_f_op(int rw, file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
int bvec_buffered_write(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
int bvec_buffered_read(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos);
int flush_ub(file* f, user_buffer* ub, int reset);
int populate_ub(file* f, user_buffer* ub, loff_t pos, int size);
long buf_to_file_f_op(int rw, file* f, unsigned long m_buf, loff_t pos, long s, long need);
void kernel_close_file(file* f);

}  // namespace vsm
