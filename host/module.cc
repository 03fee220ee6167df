// Loadable modules: the registry of loaded modules and the kernel release are guarded by
// modules_lock, which also orders try_module_get against unload so that a module in use is
// never unloaded. init and exit run without the lock held (they may sleep and take references).
#include "host/module.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/printk.h"

namespace host {
namespace {

std::mutex modules_lock;      // guards loaded, release and every module's state
std::vector<module*> loaded;  // modules in COMING, LIVE or GOING state
char release[65] = "2.6.32-042stab104.1";

bool name_taken(const module* m) {
    for (module* other : loaded)
        if (other == m || std::strcmp(other->name, m->name) == 0) return true;
    return false;
}

void forget(module* m) {
    std::lock_guard<std::mutex> g(modules_lock);
    std::erase(loaded, m);
    m->state = MODULE_STATE_UNLOADED;
}

}  // namespace

void set_kernel_release(const char* r) {
    std::lock_guard<std::mutex> g(modules_lock);
    std::snprintf(release, sizeof release, "%s", r);
}

const char* kernel_release() {
    std::lock_guard<std::mutex> g(modules_lock);
    return release;
}

int load_module(module* m) {
    {
        std::lock_guard<std::mutex> g(modules_lock);
        const char* built = m->vermagic ? m->vermagic : "(none)";
        if (std::strcmp(built, release) != 0) {
            printk(KERN_ERR
                   "module %s: disagrees about version of symbol layout: built for %s, "
                   "kernel is %s\n",
                   m->name, built, release);
            return -ENOEXEC;
        }
        if (name_taken(m)) return -EEXIST;
        atomic_set(&m->refcnt, 0);
        m->state = MODULE_STATE_COMING;
        loaded.push_back(m);
    }
    int ret = m->init ? m->init() : 0;
    if (ret < 0) {
        forget(m);
        return ret;
    }
    std::lock_guard<std::mutex> g(modules_lock);
    m->state = MODULE_STATE_LIVE;
    return 0;
}

int unload_module(module* m) {
    {
        std::lock_guard<std::mutex> g(modules_lock);
        if (m->state != MODULE_STATE_LIVE) return -ENOENT;
        if (atomic_read(&m->refcnt) > 0) return -EBUSY;
        m->state = MODULE_STATE_GOING;
    }
    if (m->exit) m->exit();
    forget(m);
    return 0;
}

int module_refcount(const module* m) { return atomic_read(&m->refcnt); }

// References are taken while the module is coming up or live (its init registers devices
// that may be opened at once), never while it is going away.
bool try_module_get(module* m) {
    if (!m) return true;
    std::lock_guard<std::mutex> g(modules_lock);
    if (m->state != MODULE_STATE_COMING && m->state != MODULE_STATE_LIVE) return false;
    atomic_inc(&m->refcnt);
    return true;
}

void module_put(module* m) {
    if (m) atomic_dec(&m->refcnt);
}

}  // namespace host
