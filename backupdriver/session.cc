// The session record, its reference count and failure texts; the session registry and lookups.

#include "backupdriver/session.h"

namespace vsm {

cow_session* alloc_cow_session() {
    return static_cast<cow_session*>(kzalloc(sizeof(cow_session), GFP_KERNEL));
}

void inc_users(cow_session* cs) {
    spin_irqsave_guard g(&cs->users_lock);
    cs->cs_users++;
}

void dec_users(cow_session* cs) {
    spin_irqsave_guard g(&cs->users_lock);
    if (cs->cs_users) cs->cs_users--;
}

u64 get_users(cow_session* cs) {
    spin_irqsave_guard g(&cs->users_lock);
    return cs->cs_users;
}

// The first failure's text sticks: the flag and the text change together under users_lock.
void invalidate_session(cow_session* cs, const char* text) {
    if (!cs) return;
    spin_irqsave_guard g(&cs->users_lock);
    if (atomic_read(&cs->error)) return;
    if (cs->errorMsg) {
        std::strncpy(cs->errorMsg, text, ERROR_MSG_SIZE - 1);
        cs->errorMsg[ERROR_MSG_SIZE - 1] = '\0';
    }
    atomic_set(&cs->error, 1);
}

void read_error_msg(cow_session* cs, char out[ERROR_MSG_SIZE]) {
    spin_irqsave_guard g(&cs->users_lock);
    if (cs->errorMsg)
        std::memcpy(out, cs->errorMsg, ERROR_MSG_SIZE);
    else
        std::memset(out, 0, ERROR_MSG_SIZE);
}

int is_error(cow_session* cs) { return atomic_read(&cs->error) ? 1 : 0; }

int is_valid_session(cow_session* cs) {
    return atomic_read(&cs->sd) == 0 && atomic_read(&cs->error) == 0;
}

void clean_spc(simple_page_cache* spc) {
    simple_cached_page *e, *n;
    list_for_each_entry_safe(e, n, &spc->list, list) {
        list_del(&e->list);
        if (e->page) __free_page(e->page);
        kfree(e);
    }
}

void calcTimeDiff(const struct ::timespec* start, const struct ::timespec* end, struct ::timespec* diff) {
    diff->tv_sec = end->tv_sec - start->tv_sec;
    diff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (diff->tv_nsec < 0) {
        diff->tv_sec -= 1;
        diff->tv_nsec += 1000000000L;
    }
}

cow_session* get_cow_session_by_id(int id) {
    cow_session* cs;
    list_for_each_entry(cs, &session_list_head, list)
        if (cs->clone_id == id) return cs;
    return nullptr;
}

int check_bio(bio* b) {
    if (!b) {
        printk(KERN_ERR "%s: ERROR: NO: bio\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev->bd_disk) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev->bd_disk->major) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", DRIVER_NAME);
        return 1;
    }
    return 0;
}

// The session must see the write: same disk, first sector within the partition (both ends
// included), not failed, not stopping.
static bool session_claims(cow_session* cs, bio* b) {
    gendisk* disk = b->bi_bdev->bd_disk;
    if (static_cast<unsigned>(disk->major) != MAJOR(cs->dev) || disk->first_minor != cs->first_minor)
        return false;
    if (b->bi_sector < cs->part.start_sect || b->bi_sector > cs->part.start_sect + cs->part.nr_sects)
        return false;
    return atomic_read(&cs->error) == 0 && atomic_read(&cs->sd) == 0;
}

u64 get_cow_sessions(bio* b, list_head* list) {
    if (check_bio(b)) return 0;
    u64 n = 0;
    cow_session* cs;
    list_for_each_entry(cs, &session_list_head, list) {
        if (!session_claims(cs, b)) continue;
        session_node* node = get_session_node(cs);
        if (!node) {
            printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
            continue;
        }
        list_add_tail(&node->list, list);
        n++;
    }
    return n;
}

int get_all_sessions(list_head* list) {
    int n = 0;
    cow_session* cs;
    list_for_each_entry(cs, &session_list_head, list) {
        session_node* node = get_session_node(cs);
        if (!node) {
            printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
            continue;
        }
        list_add_tail(&node->list, list);
        n++;
    }
    return n;
}

void put_cow_sessions(list_head* list) {
    session_node *node, *n;
    list_for_each_entry_safe(node, n, list, list) {
        list_del(&node->list);
        put_session_node(node);
    }
}

session_node* get_session_node(cow_session* cs) {
    auto* node = static_cast<session_node*>(kmalloc(sizeof(session_node), GFP_NOIO));
    if (!node) node = static_cast<session_node*>(kmalloc(sizeof(session_node), GFP_NOIO));
    if (!node) return nullptr;
    inc_users(cs);
    node->cs = cs;
    INIT_LIST_HEAD(&node->list);
    return node;
}

void put_session_node(session_node* node) {
    dec_users(node->cs);
    node->cs = nullptr;
    kfree(node);
}

int is_jzr_process() { return std::strncmp(current->comm, "jzr", 3) == 0 ? 1 : 0; }

}  // namespace vsm
