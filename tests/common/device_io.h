// Reading and writing a device node as a process of the emulated machine would: one open, one
// request through the syscall surface (a block device cuts it into bios), one close, run on a
// new task of the process.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/sched.h"
#include "host/syscalls.h"
#include "host/uaccess.h"

namespace testutil {

// Reads [off, off + len) of `path` into `out` (writes `in` there when it is given) as process p.
// The bytes moved, or -errno when the open or the transfer failed.
inline ssize_t node_transfer(host::process* p, const std::string& path, std::uint64_t off,
                             std::size_t len, unsigned char* out, const unsigned char* in) {
    ssize_t result = 0;
    host::process_spawn(p, [&] {
        const int fd = host::sys_open(path.c_str(), in ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            result = -errno;
            return;
        }
        host::uaddr_t buf = host::user_map(p, len);
        auto* mem = static_cast<unsigned char*>(host::user_ptr(p, buf, len));
        if (in) std::memcpy(mem, in, len);
        result = in ? host::sys_pwrite(fd, buf, len, host::loff_t(off))
                    : host::sys_pread(fd, buf, len, host::loff_t(off));
        if (result < 0) result = -errno;
        if (out && result > 0) std::memcpy(out, mem, std::size_t(result));
        host::user_unmap(p, buf);
        host::sys_close(fd);
    }).join();
    return result;
}

// Reads [off, off + out.size()) of `path` as process p: the bytes read, or -errno.
inline ssize_t read_node(host::process* p, const std::string& path, std::uint64_t off,
                         std::vector<unsigned char>& out) {
    return node_transfer(p, path, off, out.size(), out.data(), nullptr);
}

// Writes `data` at `off` of `path` as process p: the bytes written, or -errno.
inline ssize_t write_node(host::process* p, const std::string& path, std::uint64_t off,
                          const std::vector<unsigned char>& data) {
    return node_transfer(p, path, off, data.size(), nullptr, data.data());
}

}  // namespace testutil
