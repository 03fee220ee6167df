// User-buffer file I/O of the I/O threads: page <-> staging buffer by user copies, staging
// buffer <-> COW file by the file's own operations, with the buffer as a write-back cache of one
// contiguous file range.

#include "backupdriver/kfc.h"

namespace vsm {

// A buffer smaller than one page, or smaller than the transfer, would let a copy run past its
// end in the thread's memory and make every fill fail: such a buffer is refused.
static bool ub_refused(const user_buffer* ub, long len) {
    if (ub->size >= MIN_USER_BUFFER && len <= ub->size) return false;
    printk(KERN_ERR "%s: ERROR: User buffer of %d bytes refused for a transfer of %ld bytes!\n",
           DRIVER_NAME, ub->size, len);
    return true;
}

static loff_t ub_start(const user_buffer* ub) { return ub->file_pos - ub->pos; }

using file_rw_op = ssize_t (*)(file*, uaddr_t, size_t, loff_t*);

// The file operation for direction rw, or null (with a message) when the file lacks it.
static file_rw_op file_op(int rw, file* f) {
    file_rw_op op = nullptr;
    if (f->f_op) op = rw ? f->f_op->write : f->f_op->read;
    if (!op)
        printk(KERN_ERR "%s: ERROR: File has no %s operation: I/O refused.\n", DRIVER_NAME,
               rw ? "write" : "read");
    return op;
}

long buf_to_file_f_op(int rw, file* f, unsigned long m_buf, loff_t pos, long s, long need) {
    if (!f) {
        printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exisist.", DRIVER_NAME);
        return 0;
    }
    file_rw_op op = file_op(rw, f);
    if (!op) return 0;
    // The buffer is a user address of this thread's process, so the call runs with the user's
    // address limit: the file's own checks then refuse a buffer that reaches kernel memory. The
    // file's own position is neither used nor moved.
    mm_segment_t old_fs = get_fs();
    set_fs(USER_DS);
    loff_t p = pos;
    long got = op(f, static_cast<uaddr_t>(m_buf), static_cast<size_t>(s), &p);
    set_fs(old_fs);
    if (got == s || got >= need) return got;
    unsigned long long off = static_cast<unsigned long long>(pos);
    if (rw && got == -ENOSPC)
        printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", DRIVER_NAME,
               off, s);
    else if (rw)
        printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld\n",
               DRIVER_NAME, off, s, got);
    else
        printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
               DRIVER_NAME, off, s, got, need);
    return 0;
}

int flush_ub(file* f, user_buffer* ub, int reset) {
    if (!ub->dirty || !ub->pos) return 0;
    long len = ub->pos;
    long written = buf_to_file_f_op(1, f, ub->addr, ub_start(ub), len, len);
    ub->dirty = 0;  // a failed flush drops the bytes
    if (reset) {
        ub->pos = 0;
        ub->file_pos = 0;
        ub->used = 0;
    }
    return written == len ? static_cast<int>(written) : -1;
}

int populate_ub(file* f, user_buffer* ub, loff_t pos, int size) {
    if (ub_refused(ub, size)) return -1;
    if (ub->dirty && flush_ub(f, ub, 1) == -1) return -1;
    long got = buf_to_file_f_op(0, f, ub->addr, pos, ub->size, size);
    if (got < size) return -1;
    ub->pos = static_cast<int>(got);
    ub->file_pos = pos + got;
    return static_cast<int>(got);
}

int bvec_buffered_write(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos) {
    long len = bvec->bv_len;
    if (ub_refused(ub, len)) return 0;
    loff_t start = ub_start(ub);
    bool fits = ub->pos > 0 && start <= pos && pos <= ub->file_pos && pos + len <= start + ub->size;
    unsigned long to = ub->addr;
    if (fits) {
        to += static_cast<unsigned long>(pos - start);
    } else {
        if (ub->dirty && flush_ub(f, ub, 1) == -1) return -1;
        ub->pos = 0;
        ub->file_pos = 0;
    }
    if (len <= 0) return 0;
    char* kaddr = static_cast<char*>(kmap(bvec->bv_page));
    unsigned long left = copy_to_user(static_cast<uaddr_t>(to), kaddr + bvec->bv_offset, len);
    kunmap(bvec->bv_page);
    if (left) {
        printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p!\n",
               DRIVER_NAME, len, reinterpret_cast<void*>(to));
        return 0;
    }
    ub->used = 1;
    ub->dirty = 1;
    if (pos + len > ub->file_pos) {
        loff_t grown = fits ? ub->pos + (pos + len - ub->file_pos) : len;
        ub->pos = static_cast<int>(grown);
        ub->file_pos = pos + len;
    }
    if (ub->pos == ub->size && flush_ub(f, ub, 0) == -1) return -1;
    return static_cast<int>(len);
}

static bool ub_holds(const user_buffer* ub, loff_t pos, long len) {
    return ub->pos > 0 && pos < ub->file_pos && pos >= ub_start(ub) && pos + len <= ub->file_pos;
}

int bvec_buffered_read(file* f, user_buffer* ub, bio_vec* bvec, loff_t pos) {
    long len = bvec->bv_len;
    if (ub_refused(ub, len)) return 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (ub_holds(ub, pos, len)) {
            unsigned long from = ub->addr + static_cast<unsigned long>(pos - ub_start(ub));
            char* kaddr = static_cast<char*>(kmap(bvec->bv_page));
            unsigned long left =
                copy_from_user(kaddr + bvec->bv_offset, static_cast<uaddr_t>(from), len);
            kunmap(bvec->bv_page);
            if (left) {
                printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
                       DRIVER_NAME, len, reinterpret_cast<void*>(from));
                return 0;
            }
            return static_cast<int>(len);
        }
        if (attempt == 0 && populate_ub(f, ub, pos, static_cast<int>(len)) == -1) return -1;
    }
    return 0;
}

int bvec_to_file_f_op(int rw, file* f, user_buffer* ub, bio_vec* bvec, loff_t pos) {
    int len = static_cast<int>(bvec->bv_len);
    if (rw == 1) {
        int done = bvec_buffered_write(f, ub, bvec, pos);
        if (done >= len && done >= 0) return done;
        printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n",
               DRIVER_NAME);
        return 0;
    }
    if (rw == 0) {
        int done = bvec_buffered_read(f, ub, bvec, pos);
        if (done >= len && done >= 0) return done;
        printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n",
               DRIVER_NAME);
        return 0;
    }
    printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", DRIVER_NAME);
    return 0;
}

void kernel_close_file(file* f) {
    if (!f) return;
    if (!f->f_path.dentry) {
        printk(KERN_ERR "%s: ERROR: File had no dentry!\n", DRIVER_NAME);
        return;
    }
    fput(f);
}

}  // namespace vsm
