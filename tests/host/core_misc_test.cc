// Lists, the red-black tree, the kernel log, BUG and WARN_ON, user memory copies and modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/bug.h"
#include "host/list.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/rbtree.h"
#include "host/sched.h"
#include "host/testing.h"
#include "host/uaccess.h"

namespace host {
namespace {

// ---- lists ----

struct item {
    // Set to the item's index in the array, so an expected sequence such as {2, 0, 1} names the
    // items themselves.
    int v;
    list_head link;
    hlist_node hnode;
};

// Collects v from head->next round to the head again without changing the list, so that one
// comparison covers both order and length. An empty list gives an empty vector.
std::vector<int> values(list_head* head) {
    std::vector<int> out;
    item* it;
    list_for_each_entry(it, head, link) out.push_back(it->v);
    return out;
}

TEST(CoreMisc, ListsSpliceMoveAndDeleteWhileWalking) {
    LIST_HEAD(a);
    LIST_HEAD(b);
    item items[6];
    // Items 0, 1 and 2 go to a, and 3, 4 and 5 to b, each at the tail.
    for (int i = 0; i < 6; ++i) {
        items[i].v = i;
        list_add_tail(&items[i].link, i < 3 ? &a : &b);
    }
    // Unlinks item 2 and puts it right behind the head of the list it was already in, so 0, 1, 2
    // becomes 2, 0, 1.
    list_move(&items[2].link, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{2, 0, 1}));
    // The init form leaves b a valid empty head. That matters here because b is tested right away
    // and takes the items back further down.
    list_splice_tail_init(&b, &a);
    EXPECT_TRUE(list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{2, 0, 1, 3, 4, 5}));
    item* it;
    item* next;
    // The safe walk fetches the following entry before the body runs. Once list_del has taken an
    // item out, its link can no longer be used to step on.
    list_for_each_entry_safe(it, next, &a, link) if (it->v % 2) list_del(&it->link);
    EXPECT_EQ(values(&a), (std::vector<int>{2, 0, 4}));
    list_splice_init(&a, &b);
    EXPECT_EQ(values(&b), (std::vector<int>{2, 0, 4}));
    EXPECT_TRUE(list_is_last(&items[4].link, &b));
    std::vector<int> rev;
    // This walk follows the prev pointers, so it notices a splice or delete that mended the next
    // pointers alone.
    list_for_each_entry_reverse(it, &b, link) rev.push_back(it->v);
    EXPECT_EQ(rev, (std::vector<int>{4, 0, 2}));

    hlist_head h;
    INIT_HLIST_HEAD(&h);
    // Each node goes in at the front, so adding 0, 1, 2 gives the chain 2, 1, 0.
    for (int i = 0; i < 3; ++i) {
        INIT_HLIST_NODE(&items[i].hnode);
        hlist_add_head(&items[i].hnode, &h);
    }
    // Taking out the middle node must join 2 to 0. The init form also resets the node itself,
    // which is what hlist_unhashed looks at.
    hlist_del_init(&items[1].hnode);
    EXPECT_TRUE(hlist_unhashed(&items[1].hnode));
    hlist_del_init(&items[1].hnode);  // a second delete of an unhashed node is harmless
    EXPECT_EQ(hlist_entry(h.first, item, hnode)->v, 2);
    EXPECT_EQ(hlist_entry(h.first->next, item, hnode)->v, 0);
    EXPECT_EQ(h.first->next->next, nullptr);
}

// ---- red-black tree ----

struct keyed {
    // Must be set before insert() and stay unchanged while the node is linked, because the
    // position in the tree depends on it.
    int key;
    rb_node node;
};

// Finds the place for k by walking down with the address of the child slot in hand, so an empty
// tree needs no special case: link is then the root slot and parent stays null. Equal keys go to
// the right. The tree code does not compare keys itself, so this order is up to the caller.
void insert(rb_root* root, keyed* k) {
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = k->key < rb_entry(parent, keyed, node)->key ? &parent->rb_left : &parent->rb_right;
    }
    // The node is first hung in as a leaf, then recoloured and rotated into balance.
    // rb_insert_color works from the parent link set here, so the two calls cannot change places.
    rb_link_node(&k->node, parent, link);
    rb_insert_color(&k->node, root);
}

// Checks parent links, ordering and the red-black rules below `n`; answers the black height.
int check_subtree(const rb_node* n, const rb_node* parent, const int* lo, const int* hi) {
    // An empty child counts as black with height 1. A red leaf therefore answers 1 and a black
    // leaf 2.
    if (!n) return 1;
    EXPECT_EQ(n->rb_parent, parent);
    int key = rb_entry(const_cast<rb_node*>(n), keyed, node)->key;
    // The bounds are pointers so that null can mean no limit on that side. They are inclusive
    // because equal keys are allowed, and a rotation can bring one to the left of its equal
    // although insert() puts it on the right.
    if (lo) {
        EXPECT_GE(key, *lo);
    }
    if (hi) {
        EXPECT_LE(key, *hi);
    }
    if (n->rb_color == RB_RED) {
        EXPECT_TRUE(!n->rb_left || n->rb_left->rb_color == RB_BLACK) << "red node with red child";
        EXPECT_TRUE(!n->rb_right || n->rb_right->rb_color == RB_BLACK) << "red node with red child";
    } else {
        EXPECT_EQ(n->rb_color, RB_BLACK);
    }
    // The node's own key becomes the upper bound on the left and the lower bound on the right, so
    // a key is checked against its nearest ancestors on both sides and not just against its
    // parent.
    int left = check_subtree(n->rb_left, n, lo, &key);
    int right = check_subtree(n->rb_right, n, &key, hi);
    EXPECT_EQ(left, right) << "black heights differ below key " << key;
    // Passing on the left height is enough, as the right one has just been compared with it.
    return left + (n->rb_color == RB_BLACK ? 1 : 0);
}

// Checks the structure first, then walks the tree in both directions. The multiset holds the same
// keys in sorted order, duplicates included, so it gives the exact sequence each walk must yield.
void check_tree(const rb_root* root, const std::multiset<int>& model) {
    if (root->rb_node) {
        EXPECT_EQ(root->rb_node->rb_color, RB_BLACK);
    }
    check_subtree(root->rb_node, nullptr, nullptr, nullptr);
    std::vector<int> forward, backward;
    for (rb_node* n = rb_first(root); n; n = rb_next(n))
        forward.push_back(rb_entry(n, keyed, node)->key);
    for (rb_node* n = rb_last(root); n; n = rb_prev(n))
        backward.push_back(rb_entry(n, keyed, node)->key);
    EXPECT_EQ(forward, std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(backward, std::vector<int>(model.rbegin(), model.rend()));
}

// Bits of one flag word changed by two threads at once (two halves of a split bio ending on
// two completion threads): neither loses the other's change.
TEST(CoreMisc, BitsOfOneWordChangedByTwoThreadsAreNotLost) {
    // The threads own bits 0 and 1 of this word. A plain read, change and write back by one thread
    // could restore an old value of the other's bit.
    unsigned long word = 0;
    std::atomic<int> lost{0};
    // No other thread changes bit nr, so what is read straight after a set or clear must be what
    // was just written. A different value counts as lost.
    auto toggle = [&](unsigned nr) {
        for (int i = 0; i < 1000000; ++i) {
            set_bit(nr, &word);
            if (!test_bit(nr, &word)) lost++;
            clear_bit(nr, &word);
            if (test_bit(nr, &word)) lost++;
        }
    };
    std::thread a(toggle, 0u), b(toggle, 1u);
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(word, 0ul);
}

TEST(CoreMisc, RbTreeKeepsItsInvariantsUnderRandomInsertAndErase) {
    // The fixed seed gives the same operations in every run, so a step number from a failure can
    // be reached again.
    std::mt19937 rng(12345);
    // The tree links nodes by address, so this vector is given its full size at once and must not
    // be resized while nodes are linked.
    std::vector<keyed> pool(2000);
    // Each element of the pool is in exactly one of these two vectors: in_tree while it is linked,
    // free_nodes otherwise.
    std::vector<keyed*> in_tree;
    std::vector<keyed*> free_nodes;
    for (auto& k : pool) free_nodes.push_back(&k);
    rb_root root = RB_ROOT;
    std::multiset<int> model;
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    EXPECT_EQ(rb_first(&root), nullptr);
    for (int step = 0; step < 20000; ++step) {
        // About 65 of 100 steps insert in the first half and 35 in the second. A gain of 0.3 nodes
        // a step would come to 3000 after 10000 steps, more than the pool's 2000, so the tree runs
        // full and erasing is forced. An empty tree forces an insert in the same way.
        bool grow =
            in_tree.empty() || (!free_nodes.empty() && rng() % 100 < (step < 10000 ? 65 : 35));
        if (grow) {
            keyed* k = free_nodes.back();
            free_nodes.pop_back();
            k->key = static_cast<int>(rng() % 500);  // duplicates on purpose
            insert(&root, k);
            in_tree.push_back(k);
            model.insert(k->key);
        } else {
            // The last pointer fills the gap and the vector shrinks by one, which avoids shifting
            // the rest. The order of in_tree has no meaning.
            std::size_t i = rng() % in_tree.size();
            keyed* k = in_tree[i];
            in_tree[i] = in_tree.back();
            in_tree.pop_back();
            // Erasing unlinks the node but does not free it. The memory belongs to the pool, so
            // the key can still be read on the next line.
            rb_erase(&k->node, &root);
            // Erasing by iterator removes one entry. Erasing by key would drop all the duplicates,
            // and the model would no longer match the tree.
            model.erase(model.find(k->key));
            free_nodes.push_back(k);
        }
        // A check visits the whole tree, so it runs on every 97th step and then on each of the
        // last 99.
        if (step % 97 == 0 || step > 19900) {
            check_tree(&root, model);
            // The expectations in the helpers do not stop the test, so it ends here at the first
            // bad check, with the step named.
            if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
        }
    }
    while (!in_tree.empty()) {
        rb_erase(&in_tree.back()->node, &root);
        model.erase(model.find(in_tree.back()->key));
        in_tree.pop_back();
        // Size 0 is a multiple of 50 too, so the emptied tree gets a last check.
        if (in_tree.size() % 50 == 0) check_tree(&root, model);
    }
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

// ---- kernel log ----

TEST(CoreMisc, KlogKeepsLinesWithSequenceNumbers) {
    // The log is shared by the whole process, so the expected numbers are relative to the last one
    // used before this test.
    std::uint64_t start = klog_last_seq();
    // The answer counts the level prefix and the newline: 3 for "<3>", 19 for the text and 1 for
    // the newline make 23.
    EXPECT_EQ(printk(KERN_ERR "vsm: ERROR: code %d\n", -5), 23);
    printk(KERN_INFO "vsm: info %s", "no newline");
    std::string longline(3000, 'x');
    printk("%s\n", longline.c_str());
    // The given number is exclusive: lines with a higher one are answered. A number saved
    // beforehand thus selects just what was logged since.
    std::vector<log_line> lines = klog_read(start);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].seq, start + 1);
    EXPECT_EQ(lines[0].text, "<3>vsm: ERROR: code -5\n");
    EXPECT_EQ(lines[1].seq, start + 2);
    EXPECT_EQ(lines[1].text, "<6>vsm: info no newline");
    EXPECT_EQ(lines[2].text, longline + "\n");
    EXPECT_EQ(klog_last_seq(), start + 3);
    EXPECT_TRUE(klog_contains("code -5"));
    // The line with code -5 has number start + 1 itself, so a search from there leaves it out.
    EXPECT_FALSE(klog_contains("code -5", start + 1));
    printk(KERN_ERR "vsm: ERROR: code %d\n", -12);
    EXPECT_EQ(klog_count("vsm: ERROR"), 2u);
    EXPECT_EQ(klog_count("vsm: ERROR", start + 1), 1u);

    klog_clear();
    EXPECT_TRUE(klog_read().empty());
    // Four lines were logged, so the count stands at start + 4 and the next line gets start + 5. A
    // number saved before a clear therefore stays usable after it.
    EXPECT_EQ(klog_last_seq(), start + 4) << "sequence numbers survive a clear";
    printk("after clear\n");
    ASSERT_EQ(klog_read().size(), 1u);
    EXPECT_EQ(klog_read()[0].seq, start + 5);
}

TEST(CoreMisc, KlogRingDropsTheOldestLines) {
    std::uint64_t start = klog_last_seq();
    for (std::size_t i = 0; i < klog_capacity + 10; ++i) printk("line %zu\n", i);
    std::vector<log_line> lines = klog_read();
    ASSERT_EQ(lines.size(), klog_capacity);
    EXPECT_EQ(lines.front().seq, start + 11);
    EXPECT_EQ(lines.front().text, "line 10\n");
    EXPECT_EQ(lines.back().seq, start + klog_capacity + 10);
    EXPECT_EQ(klog_read(start + klog_capacity + 8).size(), 2u);
    // Asking from a number whose lines are long gone is no error; it answers what is still kept.
    EXPECT_EQ(klog_read(0).size(), klog_capacity);
}

// ---- BUG and WARN_ON ----

TEST(CoreMisc, WarnOnLogsThePlaceAndAnswersTheCondition) {
    std::uint64_t start = klog_last_seq();
    // Counts evaluations, because a macro that used its argument twice would run the side effects
    // twice.
    int calls = 0;
    auto cond = [&](bool v) {
        ++calls;
        return v;
    };
    EXPECT_FALSE(WARN_ON(cond(false)));
    EXPECT_EQ(klog_last_seq(), start) << "nothing is logged for a false condition";
    // Names the line right below, so nothing may be put between this one and the WARN_ON.
    const int line = __LINE__ + 1;
    EXPECT_TRUE(WARN_ON(cond(true)));
    EXPECT_EQ(calls, 2) << "the condition is evaluated once";
    std::vector<log_line> lines = klog_read(start);
    ASSERT_EQ(lines.size(), 1u);
    // The function is TestBody because googletest puts the body of a TEST into a method of that
    // name.
    EXPECT_EQ(lines[0].text,
              "<4>WARNING: at tests/host/core_misc_test.cc:" + std::to_string(line) + " TestBody()\n");
}

// The place of a BUG at `line` of this file, as a death test's pattern.
std::string bug_at_line(int line) {
    // The text is used as a regular expression, hence the escaped dot.
    return "kernel BUG at tests/host/core_misc_test\\.cc:" + std::to_string(line) + "!";
}

TEST(CoreMiscDeathTest, BugStopsWithItsPlaceOnStandardError) {
    // In this style the child process runs the test again from its start up to the death
    // statement, rather than going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BUG_ON(1 + 1 != 2);  // a false condition goes on
    // The macro and __LINE__ have to stay on one source line, or the pattern would name another
    // line than the message.
    EXPECT_DEATH(BUG(), bug_at_line(__LINE__));
    EXPECT_DEATH(BUG_ON(1 + 1 == 2), bug_at_line(__LINE__));
    // The line goes to the log as well: echoed, it shows with its level, then the call trace.
    klog_set_echo(true);
    EXPECT_DEATH(BUG(), "<2>" + bug_at_line(__LINE__) + ".*Call trace:");
    // Echo belongs to the log and not to this test, so it would stay on for the tests that follow.
    klog_set_echo(false);
}

// ---- user memory ----

class CoreUaccess : public ::testing::Test {
protected:
    // The copy functions take no process argument and work on the map of the process the calling
    // task is in, so the test thread has to enter it.
    void SetUp() override {
        proc = process_create("jzrtest");
        process_enter(proc);
    }
    // The limit is put back first, since a test that stopped early may have left it raised. The
    // task then leaves the process before that is destroyed, so it keeps no pointer to it.
    void TearDown() override {
        set_fs(USER_DS);
        process_enter(nullptr);
        process_destroy(proc);
    }
    process* proc = nullptr;
};

TEST_F(CoreUaccess, MapsArePageRoundedZeroedAndSeparatedByGuardPages) {
    // Sizes round up to whole pages: 100 bytes take one page, and PAGE_SIZE + 1 bytes take two.
    uaddr_t a = user_map(proc, 100);
    uaddr_t b = user_map(proc, PAGE_SIZE + 1);
    ASSERT_NE(a, 0u);
    EXPECT_GE(a, 0x08000000u);
    EXPECT_EQ(a % PAGE_SIZE, 0u);
    EXPECT_EQ(b, a + 2 * PAGE_SIZE) << "one page used, one guard page";
    // user_ptr answers a host pointer if the whole range is mapped and null otherwise. One byte
    // past the page is enough for null.
    auto* mem = static_cast<unsigned char*>(user_ptr(proc, a, PAGE_SIZE));
    ASSERT_NE(mem, nullptr);
    for (unsigned long i = 0; i < PAGE_SIZE; ++i) ASSERT_EQ(mem[i], 0);
    EXPECT_EQ(user_ptr(proc, a, PAGE_SIZE + 1), nullptr);
    EXPECT_EQ(user_ptr(proc, a + PAGE_SIZE, 1), nullptr);
    EXPECT_NE(user_ptr(proc, b + 2 * PAGE_SIZE - 1, 1), nullptr);

    EXPECT_EQ(user_map_at(proc, a + 4096, 10), a + 4096)
        << "the guard page may be mapped on purpose";
    EXPECT_EQ(user_map_at(proc, b + 100, 10), 0u) << "not page-aligned";
    EXPECT_EQ(user_map_at(proc, b + PAGE_SIZE, 10), 0u) << "overlaps b";
    // The end of this page is 2^32, which does not fit in 32 bits. It must still be accepted, and
    // the next request, which overlaps it from below, refused.
    EXPECT_EQ(user_map_at(proc, 0xFFFFF000u, PAGE_SIZE), 0xFFFFF000u);
    EXPECT_EQ(user_map_at(proc, 0xFFFFF000u - PAGE_SIZE, 2 * PAGE_SIZE), 0u);
    user_unmap(proc, a);
    EXPECT_EQ(user_ptr(proc, a, 1), nullptr);
    // The size equals the user limit of 0xC0000000 and maps start no lower than 0x08000000, so it
    // cannot fit anywhere.
    EXPECT_EQ(user_map(proc, 0xC0000000u), 0u) << "no room left below the user limit";
}

// A process that maps and unmaps for ever (an agent's buffers, session after session) never
// runs out of addresses: fresh ones come first, then the holes from the bottom up.
TEST_F(CoreUaccess, UnmappedAddressesAreHandedOutAgainOnceTheFreshOnesRunOut) {
    constexpr std::size_t kSize = 512u << 20;  // five fit below the user limit
    uaddr_t first = user_map(proc, kSize);
    ASSERT_NE(first, 0u);
    uaddr_t kept = user_map(proc, PAGE_SIZE);  // a live region the search must step over
    ASSERT_NE(kept, 0u);
    user_unmap(proc, first);
    std::vector<uaddr_t> seen;
    for (int i = 0; i < 20; ++i) {
        uaddr_t a = user_map(proc, kSize);
        ASSERT_NE(a, 0u) << "map " << i;
        ASSERT_TRUE(a + kSize + PAGE_SIZE <= kept || a > kept) << "over a live region";
        if (i < 4) {
            ASSERT_NE(a, first) << "an unmapped address came back while fresh ones were left";
        }
        ASSERT_NE(user_ptr(proc, a + kSize - 1, 1), nullptr);
        seen.push_back(a);
        user_unmap(proc, a);
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), first), seen.end()) << "the bottom was used again";
    // Full of live regions: no room, and nothing mapped over them.
    std::vector<uaddr_t> live;
    for (uaddr_t a; (a = user_map(proc, kSize)) != 0;) live.push_back(a);
    EXPECT_EQ(live.size(), 5u);
    for (uaddr_t a : live) user_unmap(proc, a);
    EXPECT_NE(user_map(proc, kSize), 0u);
}

TEST_F(CoreUaccess, CopiesAnswerTheBytesNotCopied) {
    uaddr_t a = user_map(proc, PAGE_SIZE);
    ASSERT_NE(a, 0u);
    char buf[64];
    std::memset(buf, 'k', sizeof buf);
    EXPECT_EQ(copy_to_user(a + 10, buf, sizeof buf), 0u);
    char back[64] = {};
    EXPECT_EQ(copy_from_user(back, a + 10, sizeof back), 0u);
    EXPECT_EQ(std::memcmp(back, buf, sizeof buf), 0);

    // Partly mapped: the leading part in the region is copied, the rest is answered.
    uaddr_t tail = a + PAGE_SIZE - 16;
    EXPECT_EQ(copy_to_user(tail, buf, sizeof buf), 48u);
    EXPECT_EQ(static_cast<char*>(user_ptr(proc, tail, 16))[15], 'k');
    std::memset(back, 'z', sizeof back);
    EXPECT_EQ(copy_from_user(back, tail, sizeof back), 48u);
    EXPECT_EQ(std::memcmp(back, buf, 16), 0);
    for (std::size_t i = 16; i < sizeof back; ++i)
        ASSERT_EQ(back[i], 0) << "the unread rest is zeroed";
    // Unmapped, and a range that starts unmapped.
    EXPECT_EQ(copy_to_user(a + PAGE_SIZE, buf, 8), 8u);
    // The fill shows how far zeroing goes: the 8 bytes asked for become 0, and the byte behind
    // them must keep its 'z'.
    std::memset(back, 'z', sizeof back);
    EXPECT_EQ(copy_from_user(back, 0x1000, 8), 8u);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[8], 'z');
    EXPECT_EQ(clear_user(tail, 32), 16u);
    EXPECT_EQ(static_cast<char*>(user_ptr(proc, tail, 16))[15], 0);
    EXPECT_EQ(copy_to_user(a, buf, 0), 0u);

    // Adjacent regions read as one range.
    uaddr_t next = user_map_at(proc, a + PAGE_SIZE, PAGE_SIZE);
    ASSERT_EQ(next, a + PAGE_SIZE);
    EXPECT_EQ(copy_to_user(tail, buf, sizeof buf), 0u);
    EXPECT_EQ(static_cast<char*>(user_ptr(proc, next, 1))[0], 'k');
}

// The threads of one process copy at once while another maps and unmaps: each copy into a
// region that stays moves all of its bytes, and one into a region going away moves all or none
// of them, never into freed memory. Each thread has regions of its own, as user threads that
// do not race on their memory do.
TEST_F(CoreUaccess, CopiesOfOneProcessRunWhileItsMapChanges) {
    constexpr int copiers = 4, rounds = 2000;
    // Two pages, so that a copy has room to be caught halfway by an unmap.
    constexpr unsigned long len = 2 * PAGE_SIZE;
    std::vector<uaddr_t> own(copiers);
    for (auto& a : own) ASSERT_NE(a = user_map(proc, len), 0u);
    // Each copier has a slot of four pages, of which two get mapped, so neighbouring slots do not
    // touch.
    auto churn = [](int t) { return 0x40000000u + static_cast<uaddr_t>(t) * 4 * PAGE_SIZE; };
    std::atomic<bool> stop{false};
    std::thread mapper([&] {
        // A new thread has a task without a process, so each one enters proc, and leaves it again
        // before the fixture destroys it.
        process_enter(proc);
        while (!stop.load()) {
            for (int t = 0; t < copiers; ++t)
                if (user_map_at(proc, churn(t), len) == churn(t)) user_unmap(proc, churn(t));
        }
        process_enter(nullptr);
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < copiers; ++t) {
        threads.emplace_back([&, t] {
            process_enter(proc);
            // The fill is t + 1 and so not 0. A read of fresh zeroed pages or of another thread's
            // data would show up as a difference.
            std::vector<unsigned char> buf(len, static_cast<unsigned char>(t + 1)), back(len);
            for (int i = 0; i < rounds; ++i) {
                if (copy_to_user(own[t], buf.data(), len) != 0) wrong++;
                if (copy_from_user(back.data(), own[t], len) != 0 || back != buf) wrong++;
                // The region may or may not be there at this moment; both are fine, a part of it
                // is not.
                unsigned long left = copy_to_user(churn(t), buf.data(), len);
                if (left != 0 && left != len) wrong++;
            }
            process_enter(nullptr);
        });
    }
    // The copiers are joined before the mapper is told to stop, so the map goes on changing
    // through all their rounds.
    for (auto& th : threads) th.join();
    stop = true;
    mapper.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CoreUaccess, TheAddressLimitGuardsKernelAddresses) {
    // Mapping above the user limit is allowed, so the region exists and the address limit alone
    // decides whether the copies below succeed.
    uaddr_t high = user_map_at(proc, 0xC0001000u, PAGE_SIZE);
    ASSERT_EQ(high, 0xC0001000u);
    char buf[8] = "secret";
    EXPECT_EQ(get_fs().seg, USER_DS.seg);
    EXPECT_EQ(copy_to_user(high, buf, sizeof buf), sizeof buf);
    // The old limit is saved and put back, so the raised one covers just the copy in between.
    mm_segment_t old = get_fs();
    set_fs(get_ds());
    EXPECT_EQ(copy_to_user(high, buf, sizeof buf), 0u);
    set_fs(old);
    EXPECT_STREQ(static_cast<char*>(user_ptr(proc, high, 8)), "secret");

    struct range {
        uaddr_t addr;
        unsigned long size;
        bool ok;
    };
    // A range passes if its end is not above 0xC0000000: 0xBFFFFFF0 + 16 lands exactly on it, and
    // 17 goes one past. The last two must be added in more than 32 bits, as 0x10 + 0xFFFFFFFF
    // would otherwise come out as 0xF.
    const range ranges[] = {
        {0, 0, true},
        {0xBFFFFFF0u, 16, true},
        {0xBFFFFFF0u, 17, false},
        {0xC0000000u, 0, true},
        {0xC0000000u, 1, false},
        {0xFFFFFFF0u, 0x20, false},  // would wrap in 32 bits
        {0x10, 0xFFFFFFFFul, false},
    };
    for (const range& r : ranges)
        EXPECT_EQ(access_ok(r.addr, r.size), r.ok) << std::hex << r.addr << "+" << r.size;
}

TEST_F(CoreUaccess, ATaskWithoutAProcessCopiesNothing) {
    uaddr_t a = user_map(proc, PAGE_SIZE);
    char buf[8] = {};
    // The region stays mapped in proc, but the task no longer has a map to look it up in. Entering
    // again makes the same address work.
    process_enter(nullptr);
    EXPECT_EQ(copy_to_user(a, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(copy_from_user(buf, a, sizeof buf), sizeof buf);
    process_enter(proc);
    EXPECT_EQ(copy_to_user(a, buf, sizeof buf), 0u);
}

// ---- modules ----

int init_calls, exit_calls, init_result;
// Answers whatever the test has put in init_result, so that a failing init can be played without a
// second function.
int test_init() {
    ++init_calls;
    return init_result;
}
void test_exit() { ++exit_calls; }

// Every module made here has the same name, so two of them cannot be loaded at the same time.
module make_module(const char* vermagic) {
    module m{};
    m.name = "vsmdriver";
    m.version = "4.6.0 build 27";
    m.license = "GPL";
    m.vermagic = vermagic;
    m.init = test_init;
    m.exit = test_exit;
    return m;
}

TEST(CoreMisc, ModulesLoadUnloadAndCountTheirUsers) {
    // The counters are shared by the module tests, so each test sets the ones it reads.
    init_calls = exit_calls = init_result = 0;
    EXPECT_STREQ(kernel_release(), kKernelReleases[0]);
    module m = make_module(kKernelReleases[0]);
    EXPECT_FALSE(try_module_get(&m)) << "not loaded";
    EXPECT_EQ(unload_module(&m), -ENOENT);
    ASSERT_EQ(load_module(&m), 0);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(m.state, MODULE_STATE_LIVE);
    EXPECT_EQ(load_module(&m), -EEXIST);
    // A different object with the same name: the refusal goes by name, not by address.
    module twin = make_module(kKernelReleases[0]);
    EXPECT_EQ(load_module(&twin), -EEXIST) << "one module per name";

    EXPECT_TRUE(try_module_get(&m));
    EXPECT_TRUE(try_module_get(&m));
    EXPECT_EQ(module_refcount(&m), 2);
    // Two references are held, so unloading is refused before exit runs. Both must be put back
    // first.
    EXPECT_EQ(unload_module(&m), -EBUSY);
    EXPECT_EQ(exit_calls, 0);
    module_put(&m);
    module_put(&m);
    // As in Linux, a null module stands for built-in code: taking a reference succeeds and putting
    // it does nothing.
    EXPECT_TRUE(try_module_get(nullptr));
    module_put(nullptr);
    EXPECT_EQ(unload_module(&m), 0);
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(m.state, MODULE_STATE_UNLOADED);

    // The error from init becomes the answer of load_module and the module stays unloaded. Its
    // exit is not run for a start that failed, so exit_calls remains 1.
    init_result = -ENOMEM;
    EXPECT_EQ(load_module(&m), -ENOMEM);
    EXPECT_EQ(m.state, MODULE_STATE_UNLOADED);
    EXPECT_EQ(unload_module(&m), -ENOENT);
    EXPECT_EQ(exit_calls, 1);
}

TEST(CoreMisc, ModulesForAnotherReleaseAreRefused) {
    init_calls = init_result = 0;
    set_kernel_release(kKernelReleases[2]);
    module m = make_module(kKernelReleases[0]);
    // Saved before the load, so that only messages from this attempt are searched.
    std::uint64_t seq = klog_last_seq();
    EXPECT_EQ(load_module(&m), -ENOEXEC);
    EXPECT_EQ(init_calls, 0);
    EXPECT_TRUE(
        klog_contains("<3>module vsmdriver: disagrees about version of symbol layout: built for "
                      "2.6.32-042stab104.1, kernel is 2.6.32-042stab131.1\n",
                      seq));
    module right = make_module(kKernelReleases[2]);
    EXPECT_EQ(load_module(&right), 0);
    EXPECT_EQ(unload_module(&right), 0);
    // The release is global, and the other module test expects the first one in the table.
    set_kernel_release(kKernelReleases[0]);
}

}  // namespace
}  // namespace host
