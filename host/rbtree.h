// Intrusive red-black tree with the kernel's API: the caller walks the tree to find the
// insertion point, links the node with rb_link_node and rebalances with rb_insert_color.
// No locking of its own: each tree is guarded by the lock its owner names.
#pragma once

#include "host/types.h"

namespace host {

struct rb_node {
    rb_node* rb_parent;
    rb_node* rb_left;
    rb_node* rb_right;
    int rb_color;  // RB_RED or RB_BLACK
};
inline constexpr int RB_RED = 0;
inline constexpr int RB_BLACK = 1;

struct rb_root {
    struct rb_node* rb_node;
};
#define RB_ROOT {nullptr}

inline rb_node* rb_parent(const rb_node* n) { return n->rb_parent; }
inline bool RB_EMPTY_ROOT(const rb_root* root) { return root->rb_node == nullptr; }

// Puts `node` where `*link` points, as a child of `parent` (null for the root); red, childless.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
    node->rb_parent = parent;
    node->rb_color = RB_RED;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}
void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);
rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);

}  // namespace host

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
