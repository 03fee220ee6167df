// Intrusive doubly linked lists and hash lists with the kernel's API.
// No locking of their own: every list is guarded by the lock its owner names.
#pragma once

#include <type_traits>

#include "host/types.h"

namespace host {

// Links entries into a ring in which the head is a node like the others, so adding and removing
// need no case for an empty list or an end. Hash lists give up the ring and the way to the tail
// for a head of one pointer, and end in null. Nothing is allocated or owned here: the nodes sit
// inside the caller's objects, and the entry macros get back from node to object. A head must be
// initialised before its first use.
struct list_head {
    list_head* next;
    list_head* prev;
};

// Empty means pointing at itself, so the links of an initialised ring are never null.
inline void INIT_LIST_HEAD(list_head* l) { l->next = l->prev = l; }
#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::host::list_head name = LIST_HEAD_INIT(name)

// prev and next must be neighbours; in an empty list both are the head.
inline void __list_add(list_head* n, list_head* prev, list_head* next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
inline void list_add(list_head* n, list_head* head) { __list_add(n, head, head->next); }
// The head's prev is the last entry, so this appends without a walk.
inline void list_add_tail(list_head* n, list_head* head) { __list_add(n, head->prev, head); }
inline void __list_del(list_head* prev, list_head* next) {
    next->prev = prev;
    prev->next = next;
}
// Unlinks the entry and poisons it (a use after unlinking crashes at once).
inline void list_del(list_head* e) {
    __list_del(e->prev, e->next);
    e->next = reinterpret_cast<list_head*>(0x00100100);
    e->prev = reinterpret_cast<list_head*>(0x00200200);
}
// Unlike list_del, leaves the entry as an empty ring of its own: list_empty on it is true, and
// unlinking it again is harmless.
inline void list_del_init(list_head* e) {
    __list_del(e->prev, e->next);
    INIT_LIST_HEAD(e);
}
inline bool list_empty(const list_head* head) { return head->next == head; }
inline bool list_is_last(const list_head* e, const list_head* head) { return e->next == head; }
inline void list_move(list_head* e, list_head* head) {
    __list_del(e->prev, e->next);
    // head->next is read only after the unlinking, so this also works when e is already the first
    // entry of the same list.
    list_add(e, head);
}
inline void list_move_tail(list_head* e, list_head* head) {
    __list_del(e->prev, e->next);
    list_add_tail(e, head);
}
// l must not be empty, or its head would itself be linked in as an entry. l keeps its old
// pointers, which is why the callers reinitialise it.
inline void __list_splice(const list_head* l, list_head* prev, list_head* next) {
    list_head* first = l->next;
    list_head* last = l->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}
// Moves all entries of `l` to the front of `head` and reinitialises `l`.
inline void list_splice_init(list_head* l, list_head* head) {
    if (!list_empty(l)) {
        __list_splice(l, head, head->next);
        INIT_LIST_HEAD(l);
    }
}
// Moves all entries of `l` to the back of `head` and reinitialises `l`.
inline void list_splice_tail_init(list_head* l, list_head* head) {
    if (!list_empty(l)) {
        __list_splice(l, head->prev, head);
        INIT_LIST_HEAD(l);
    }
}

// Hash lists: a one-pointer head and nodes that know the pointer that points at them.
struct hlist_node {
    hlist_node* next;
    // Address of the pointer that leads here, either the head's first or the previous node's next,
    // so a node can be removed without knowing its head.
    hlist_node** pprev;
};
struct hlist_head {
    hlist_node* first;
};
inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* n) {
    n->next = nullptr;
    n->pprev = nullptr;
}
// A null pprev marks a node that is on no list; hlist_del restores that state.
inline bool hlist_unhashed(const hlist_node* n) { return !n->pprev; }
inline bool hlist_empty(const hlist_head* h) { return !h->first; }
inline void hlist_add_head(hlist_node* n, hlist_head* h) {
    hlist_node* first = h->first;
    n->next = first;
    if (first) first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}
inline void hlist_del(hlist_node* n) {
    *n->pprev = n->next;
    if (n->next) n->next->pprev = n->pprev;
    n->next = nullptr;
    n->pprev = nullptr;
}
// May be called on an initialised node that is on no list, where hlist_del would write through a
// null pprev.
inline void hlist_del_init(hlist_node* n) {
    if (!hlist_unhashed(n)) hlist_del(n);
}

}  // namespace host

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// Only for a list that is not empty: otherwise the head itself is taken for the member of an
// entry.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

// decltype of a dereferenced pointer is a reference type, which has to be stripped before
// container_of can use it.
#define __host_typeof_pos(pos) std::remove_reference_t<decltype(*(pos))>

// Reads pos->next after the body, so the body must not unlink or free pos.
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is fetched before the body runs, so pos may be removed, but n must stay on the list.
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// After a full pass pos is computed from the head and is no real entry, so it must not be used
// behind the loop.
#define list_for_each_entry(pos, head, member)                                     \
    for (pos = list_entry((head)->next, __host_typeof_pos(pos), member);           \
         &pos->member != (head);                                                   \
         pos = list_entry(pos->member.next, __host_typeof_pos(pos), member))
#define list_for_each_entry_reverse(pos, head, member)                             \
    for (pos = list_entry((head)->prev, __host_typeof_pos(pos), member);           \
         &pos->member != (head);                                                   \
         pos = list_entry(pos->member.prev, __host_typeof_pos(pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                             \
    for (pos = list_entry((head)->next, __host_typeof_pos(pos), member),           \
        n = list_entry(pos->member.next, __host_typeof_pos(pos), member);          \
         &pos->member != (head);                                                   \
         pos = n, n = list_entry(n->member.next, __host_typeof_pos(n), member))
