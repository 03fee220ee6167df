// Red-black tree rebalancing after insert and erase, and in-order walks. The caller's lock
// guards the tree; nothing here allocates or sleeps.
#include "host/rbtree.h"

namespace host {
namespace {

// Together with is_black this treats a null link as black, so callers can test an absent uncle or
// nephew without checking for null first.
bool is_red(const rb_node* n) { return n && n->rb_color == RB_RED; }
bool is_black(const rb_node* n) { return !n || n->rb_color == RB_BLACK; }

// Makes `to` take `from`'s place under from's parent (or as the root).
void replace_child(rb_node* from, rb_node* to, rb_node* parent, rb_root* root) {
    // Only the downward link changes here; each caller sets the rb_parent of `to` itself.
    if (!parent)
        root->rb_node = to;
    else if (parent->rb_left == from)
        parent->rb_left = to;
    else
        parent->rb_right = to;
}

// Needs a right child. That child's left subtree holds keys between the two nodes, so hanging it
// under `node` keeps the in-order sequence. Colours stay as they were; callers recolour.
void rotate_left(rb_node* node, rb_root* root) {
    rb_node* right = node->rb_right;
    node->rb_right = right->rb_left;
    if (right->rb_left) right->rb_left->rb_parent = node;
    right->rb_left = node;
    right->rb_parent = node->rb_parent;
    // Must run before node->rb_parent is overwritten, since the old parent is where `right` gets
    // attached.
    replace_child(node, right, node->rb_parent, root);
    node->rb_parent = right;
}

void rotate_right(rb_node* node, rb_root* root) {
    rb_node* left = node->rb_left;
    node->rb_left = left->rb_right;
    if (left->rb_right) left->rb_right->rb_parent = node;
    left->rb_right = node;
    left->rb_parent = node->rb_parent;
    replace_child(node, left, node->rb_parent, root);
    node->rb_parent = left;
}

// Restores the black heights after a black node was removed above `node` (which may be null),
// whose parent is `parent`.
void erase_color(rb_node* node, rb_node* parent, rb_root* root) {
    // On each pass, paths through `node` hold one black node fewer than those through its sibling.
    // At the root the shortage is shared by every path, so nothing is left to repair.
    while (is_black(node) && node != root->rb_node) {
        if (parent->rb_left == node) {
            // Never null: the sibling's side has at least one more black node than this one.
            rb_node* other = parent->rb_right;
            // Rotating a red sibling up gives `node` a black sibling, which the cases below rely
            // on.
            if (is_red(other)) {
                other->rb_color = RB_BLACK;
                parent->rb_color = RB_RED;
                rotate_left(parent, root);
                other = parent->rb_right;
            }
            // Reddening the sibling takes one black from its side too, so both sides agree and the
            // shortage moves up to the parent.
            if (is_black(other->rb_left) && is_black(other->rb_right)) {
                other->rb_color = RB_RED;
                node = parent;
                parent = node->rb_parent;
                continue;
            }
            // Here the near nephew is the red one; the rotation moves the red to the far side,
            // where the last step needs it.
            if (is_black(other->rb_right)) {
                other->rb_left->rb_color = RB_BLACK;
                other->rb_color = RB_RED;
                rotate_right(other, root);
                other = parent->rb_right;
            }
            // The sibling takes over the parent's place and colour, the parent becomes the extra
            // black on the short side, and the far nephew turns black to replace the sibling on
            // its own side.
            other->rb_color = parent->rb_color;
            parent->rb_color = RB_BLACK;
            other->rb_right->rb_color = RB_BLACK;
            rotate_left(parent, root);
        } else {
            rb_node* other = parent->rb_left;
            if (is_red(other)) {
                other->rb_color = RB_BLACK;
                parent->rb_color = RB_RED;
                rotate_right(parent, root);
                other = parent->rb_left;
            }
            if (is_black(other->rb_left) && is_black(other->rb_right)) {
                other->rb_color = RB_RED;
                node = parent;
                parent = node->rb_parent;
                continue;
            }
            if (is_black(other->rb_left)) {
                other->rb_right->rb_color = RB_BLACK;
                other->rb_color = RB_RED;
                rotate_left(other, root);
                other = parent->rb_left;
            }
            other->rb_color = parent->rb_color;
            parent->rb_color = RB_BLACK;
            other->rb_left->rb_color = RB_BLACK;
            rotate_right(parent, root);
        }
        node = root->rb_node;
        break;
    }
    // A red node absorbs the missing black. This also covers a removed black node whose only child
    // was red: the loop is skipped and the child is painted here.
    if (node) node->rb_color = RB_BLACK;
}

}  // namespace

// Expects a node already linked red by rb_link_node, so the only rule that can be broken is a red
// node under a red parent.
void rb_insert_color(rb_node* node, rb_root* root) {
    rb_node* parent;
    while ((parent = node->rb_parent) && parent->rb_color == RB_RED) {
        rb_node* gparent = parent->rb_parent;  // exists: a red node is never the root
        if (parent == gparent->rb_left) {
            rb_node* uncle = gparent->rb_right;
            // Black heights stay equal, but the grandparent is now red and may clash with its own
            // parent, so the check resumes from there.
            if (is_red(uncle)) {
                uncle->rb_color = RB_BLACK;
                parent->rb_color = RB_BLACK;
                gparent->rb_color = RB_RED;
                node = gparent;
                continue;
            }
            // An inner grandchild is first rotated to the outside; the swap then makes `parent`
            // the upper of the two again.
            if (parent->rb_right == node) {
                rotate_left(parent, root);
                rb_node* tmp = parent;
                parent = node;
                node = tmp;
            }
            parent->rb_color = RB_BLACK;
            gparent->rb_color = RB_RED;
            rotate_right(gparent, root);
        } else {
            rb_node* uncle = gparent->rb_left;
            if (is_red(uncle)) {
                uncle->rb_color = RB_BLACK;
                parent->rb_color = RB_BLACK;
                gparent->rb_color = RB_RED;
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                rotate_right(parent, root);
                rb_node* tmp = parent;
                parent = node;
                node = tmp;
            }
            // Inserting 1, 2, 3 in order ends here: 2 turns black, 1 turns red, and the rotation
            // leaves 2 as root with red children 1 and 3.
            parent->rb_color = RB_BLACK;
            gparent->rb_color = RB_RED;
            rotate_left(gparent, root);
        }
    }
    root->rb_node->rb_color = RB_BLACK;
}

// The erased node keeps its old links, so a caller that erases while walking must fetch rb_next
// first.
void rb_erase(rb_node* node, rb_root* root) {
    rb_node* child;
    rb_node* parent;
    int color;
    if (!node->rb_left || !node->rb_right) {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = node->rb_parent;
        // `color` is the colour that disappears from the tree, and `child`, possibly null, fills
        // the gap; hence `parent` is tracked separately.
        color = node->rb_color;
        if (child) child->rb_parent = parent;
        replace_child(node, child, parent, root);
    } else {
        // Two children: the in-order successor takes the node's place and colour.
        rb_node* succ = node->rb_right;
        while (succ->rb_left) succ = succ->rb_left;
        child = succ->rb_right;
        color = succ->rb_color;
        // When the successor is the node's own right child it moves up with its right subtree
        // attached, so `child` already has the correct parent.
        if (succ->rb_parent == node) {
            parent = succ;
        } else {
            parent = succ->rb_parent;
            if (child) child->rb_parent = parent;
            parent->rb_left = child;
            succ->rb_right = node->rb_right;
            node->rb_right->rb_parent = succ;
        }
        replace_child(node, succ, node->rb_parent, root);
        succ->rb_parent = node->rb_parent;
        succ->rb_color = node->rb_color;
        succ->rb_left = node->rb_left;
        node->rb_left->rb_parent = succ;
    }
    // Losing a red node changes no black height, so only a lost black needs repair.
    if (color == RB_BLACK) erase_color(child, parent, root);
}

rb_node* rb_first(const rb_root* root) {
    rb_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_left) n = n->rb_left;
    return n;
}

rb_node* rb_last(const rb_root* root) {
    rb_node* n = root->rb_node;
    if (!n) return nullptr;
    while (n->rb_right) n = n->rb_right;
    return n;
}

rb_node* rb_next(const rb_node* node) {
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left) node = node->rb_left;
        return const_cast<rb_node*>(node);
    }
    // With no right subtree, climb until arriving from a left child; that ancestor is next. With
    // root 2 and children 1 and 3, 1 leads to 2, while 3 climbs past the root and yields null.
    rb_node* parent;
    while ((parent = node->rb_parent) && node == parent->rb_right) node = parent;
    return parent;
}

rb_node* rb_prev(const rb_node* node) {
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right) node = node->rb_right;
        return const_cast<rb_node*>(node);
    }
    rb_node* parent;
    while ((parent = node->rb_parent) && node == parent->rb_left) node = parent;
    return parent;
}

}  // namespace host
