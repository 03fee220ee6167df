// Loadable modules: a module record with its metadata, init and exit functions and a use count.
// Loading runs init; exit runs only while no open handle or device holds the module (character
// and block device opens take a reference on their operations' owner). The host carries a
// kernel release string and refuses a module built for another release.
#pragma once

#include <string>

#include "host/sync.h"

namespace host {

struct module {
    const char* name;
    const char* version;      // e.g. "4.6.0 build 27"
    const char* description;
    const char* license;
    const char* vermagic;     // the kernel release the module was built for
    int (*init)();
    void (*exit)();
    // Host-managed state.
    atomic_t refcnt;
    int state;                // MODULE_STATE_*
};
inline constexpr int MODULE_STATE_UNLOADED = 0;
inline constexpr int MODULE_STATE_COMING = 1;
inline constexpr int MODULE_STATE_LIVE = 2;
inline constexpr int MODULE_STATE_GOING = 3;

// The releases of the target kernels; the host runs as the first until told otherwise.
inline constexpr const char* kKernelReleases[] = {"2.6.32-042stab104.1", "2.6.32-042stab116.2",
                                                  "2.6.32-042stab131.1", "2.6.32-042stab138.1"};
void set_kernel_release(const char* release);
const char* kernel_release();

// 0 on success; -ENOEXEC (with a log line) for another release; -EEXIST when already loaded;
// otherwise init's negative answer (the module is then not loaded).
int load_module(module* m);
// 0 after exit ran; -EBUSY while the module is in use; -ENOENT when not loaded.
int unload_module(module* m);
int module_refcount(const module* m);
bool try_module_get(module* m);  // null is fine (and succeeds)
void module_put(module* m);

}  // namespace host
