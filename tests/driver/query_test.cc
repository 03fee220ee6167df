// The session queries: count, fixed and sized lists, device lookup and the three texts, called
// with records in the agent's memory, on sessions built by hand and registered as a start
// registers them.

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/testing.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

// Not zero, so a byte the driver left alone can be told from one it cleared; several tests below
// depend on telling those two apart.
constexpr unsigned char kPattern = 0xA5;

// Tests set up records with build or add, hand a mapped request to a handler, then read the same
// user memory back. The fixture keeps the built records in built_, so a test never frees one
// itself.
class QueryTest : public DriverTest {
protected:
    void TearDown() override {
        // Unregistering comes before freeing, so the registry does not hold a freed record. The
        // loop also covers records that are not listed at that moment, such as the moving one of
        // the race test, so unregister_session has to accept those too.
        for (cow_session* c : built_) {
            unregister_session(c);
            free_session_record(c);
        }
        DriverTest::TearDown();
    }

    // The members without defaults come first, so a test can leave out mode, position and snapshot
    // time. Only aggregate order ties the values to their members: {3, 8, 17, ...} is id 3 on
    // device 8:17.
    struct session_desc {
        int id;
        unsigned major, minor;
        const char* device_path;
        const char* backing_file;
        int mode = USER_SPACE_FILE;
        u64 pos = 0;
        unsigned long snap_time = 0;
    };
    cow_session* build(const session_desc& s) {
        cow_session* cs = new_session_record(s.id, int(s.major), int(s.minor));
        cs->dev = MKDEV(s.major, s.minor);
        cs->mode = s.mode;
        cs->pos = s.pos;
        cs->snap_info->snap_time = s.snap_time;
        // The four times are derived from the id so that a swapped field or a swapped session
        // shows. Session 7 gets 71, 72, 73 and 74, session 3 gets 31 to 34.
        cs->snap_info->sec_get_freez = s.id * 10 + 1;
        cs->snap_info->nsec_get_freez = s.id * 10 + 2;
        cs->snap_info->sec_froze = s.id * 10 + 3;
        cs->snap_info->nsec_froze = s.id * 10 + 4;
        std::strcpy(cs->other_info->device_path, s.device_path);
        std::strcpy(cs->other_info->backing_file, s.backing_file);
        // Remembered here and not in add, so a record that was built but never registered is freed
        // as well.
        built_.push_back(cs);
        return cs;
    }
    // Registration comes last, once the record is filled in. The order of add calls is the start
    // order the list tests expect.
    cow_session* add(const session_desc& s) {
        cow_session* cs = build(s);
        register_session(cs);
        return cs;
    }
    // The ids 7, 3, 5 are neither rising nor falling, so a list sorted by id could not pass for
    // one in start order. The second session differs in its mode, and the third is invalidated
    // after it is registered, which gives the lists one failed entry.
    void addThree() {
        add({7, 8, 17, "/dev/sdb1", "/snap/a.cow_vsm1", USER_SPACE_FILE, 12, 1000});
        add({3, 8, 16, "/dev/sdb", "/snap/b.cow_vsm2", USER_SPACE_FILE | CHANGE_TRACKING, 0, 2000});
        cow_session* c = add({5, 8, 33, "/dev/sdc1", "/snap/c.cow_vsm3", USER_SPACE_FILE, 40, 3000});
        invalidate_session(c, ERR_NO_THREADS);
    }

    unsigned char* bytes(uaddr_t addr, std::size_t n) {
        return static_cast<unsigned char*>(user_ptr(agent_, addr, n));
    }
    uaddr_t patterned(std::size_t n) {
        uaddr_t a = userBuffer(n);
        std::memset(bytes(a, n), kPattern, n);
        return a;
    }
    // Checks the half-open range of offsets [from, to) counted from addr. The memory is looked up
    // from addr on, so all of the first `to` bytes must be mapped, not just the part compared.
    bool allAre(uaddr_t addr, std::size_t from, std::size_t to, unsigned char v) {
        unsigned char* p = bytes(addr, to);
        for (std::size_t i = from; i < to; ++i)
            if (p[i] != v) return false;
        return true;
    }
    // A user address whose record runs into the unmapped gap after a region.
    uaddr_t straddling() { return userBuffer(4096) + 4096 - 2; }
    // The id takes the first 4 bytes and the text starts at offset 4, which is why the checks on
    // replies count from 4. The fill shows how far a handler wrote into the text.
    uaddr_t textRequest(int id, unsigned char fill = kPattern) {
        uaddr_t a = userBuffer(sizeof(get_string));
        auto* gs = userPtr<get_string>(a);
        gs->id = id;
        std::memset(gs->string, fill, sizeof(gs->string));
        return a;
    }
    // The array address travels inside the request, so a test can pair a readable request with an
    // unusable array.
    uaddr_t sizedRequest(int size, uaddr_t sl) {
        uaddr_t a = userBuffer(sizeof(session_list_request));
        *userPtr<session_list_request>(a) = {size, sl};
        return a;
    }
    // Reads n entries whether or not the driver filled them, so the array must have room for n. A
    // zeroed entry shows up as id 0.
    std::vector<int> ids(uaddr_t sl, int n) {
        auto* e = static_cast<session_list*>(user_ptr(agent_, sl, n * sizeof(session_list)));
        std::vector<int> v;
        for (int i = 0; i < n; ++i) v.push_back(e[i].id);
        return v;
    }

    std::vector<cow_session*> built_;
};

TEST_F(QueryTest, WithoutSessionsNothingIsFound) {
    // Preset to 99 so that the 0 checked below must have been written by the handler.
    uaddr_t count = userBuffer(sizeof(int));
    *userPtr<int>(count) = 99;
    EXPECT_EQ(handle_ioctlGetVSListCount(count), 0);
    EXPECT_EQ(*userPtr<int>(count), 0);

    // The fixed list request is a bare address with no size in it, so the test itself maps and
    // checks 704 bytes.
    uaddr_t fixed = patterned(704);
    EXPECT_EQ(handle_ioctlGetVSList(fixed), 0);
    EXPECT_TRUE(allAre(fixed, 0, 704, kPattern)) << "the caller's entries come back unchanged";

    // Unlike the fixed list, the sized one overwrites the caller's array even when there is
    // nothing to report.
    uaddr_t sl = patterned(3 * sizeof(session_list));
    EXPECT_EQ(handle_ioctlGetVSList2(sizedRequest(3, sl)), 0);
    EXPECT_TRUE(allAre(sl, 0, 3 * sizeof(session_list), 0)) << "zeroed entries";

    uaddr_t ssr = userBuffer(sizeof(snap_shot_request));
    *userPtr<snap_shot_request>(ssr) = {.id = 77, .major = 8, .minor = 17};
    EXPECT_EQ(handle_ioctlGetVSDev(ssr), -1);
    EXPECT_EQ(userPtr<snap_shot_request>(ssr)->id, 77);

    // The two path queries treat an unknown id as a failure and leave the text alone. The
    // comparison starts at 4 to skip the id the test stored.
    for (auto handler : {handle_ioctlGetDevPath, handle_ioctlGetBackingFile}) {
        uaddr_t gs = textRequest(1);
        EXPECT_EQ(handler(gs), -1);
        EXPECT_TRUE(allAre(gs, 4, sizeof(get_string), kPattern));
    }

    // The error query differs from the path queries: an unknown id succeeds and yields a text. "NO
    // ERROR" has 8 characters, so its NUL and the padding start at offset 4 + 8 = 12.
    uaddr_t err = textRequest(1);
    EXPECT_EQ(handle_ioctlGetSessionError(err), 0);
    EXPECT_STREQ(userPtr<get_string>(err)->string, "NO ERROR");
    EXPECT_TRUE(allAre(err, 4 + 8, sizeof(get_string), 0)) << "padded over all 4096 bytes";
    EXPECT_FALSE(klog_contains("ERROR: Could"));
}

TEST_F(QueryTest, ListsReportSessionsInStartOrder) {
    addThree();
    uaddr_t count = userBuffer(sizeof(int));
    EXPECT_EQ(handle_ioctlGetVSListCount(count), 0);
    EXPECT_EQ(*userPtr<int>(count), 3);

    uaddr_t fixed = patterned(704);
    ASSERT_EQ(handle_ioctlGetVSList(fixed), 0);
    EXPECT_EQ(ids(fixed, 3), (std::vector<int>{7, 3, 5}));
    EXPECT_TRUE(allAre(fixed, 3 * sizeof(session_list), 704, kPattern))
        << "entries after the last session keep what the caller sent";
    auto* e = static_cast<session_list*>(user_ptr(agent_, fixed, 704));
    // Rows follow start order, 7, 3, 5, and are matched by index. The four freeze times are not in
    // the table because they can be computed from the id in the entry.
    struct { u64 blocks; ulong32 time; int mode; bool failed; } want[] = {
        {12, 1000, USER_SPACE_FILE, false},
        {0, 2000, USER_SPACE_FILE | CHANGE_TRACKING, false},
        {40, 3000, USER_SPACE_FILE, true},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u64{e[i].changed_blocks}, want[i].blocks);  // a copy: the field is packed
        EXPECT_EQ(e[i].time, want[i].time);
        EXPECT_EQ(e[i].block_size, 65536u);
        EXPECT_EQ(e[i].sec_get_freez, ulong32(e[i].id * 10 + 1));
        EXPECT_EQ(e[i].nsec_get_freez, ulong32(e[i].id * 10 + 2));
        EXPECT_EQ(e[i].sec_froze, ulong32(e[i].id * 10 + 3));
        EXPECT_EQ(e[i].nsec_froze, ulong32(e[i].id * 10 + 4));
        EXPECT_EQ(e[i].mode, want[i].mode);
        EXPECT_EQ(e[i].error != 0, want[i].failed);
    }

    // Sizes below, equal to and above the three sessions. Size 2 cuts the list to the two started
    // first, {7, 3}, and size 5 adds two entries with id 0.
    struct { int size; std::vector<int> ids; } cases[] = {
        {1, {7}}, {2, {7, 3}}, {3, {7, 3, 5}}, {5, {7, 3, 5, 0, 0}}};
    for (auto& c : cases) {
        std::size_t n = c.size * sizeof(session_list);
        uaddr_t sl = patterned(n);
        ASSERT_EQ(handle_ioctlGetVSList2(sizedRequest(c.size, sl)), 0) << c.size;
        EXPECT_EQ(ids(sl, c.size), c.ids) << c.size;
        // The id comparison looks at one field only; this one makes sure the whole of the surplus
        // entries is zero.
        if (c.size > 3) {
            EXPECT_TRUE(allAre(sl, 3 * sizeof(session_list), n, 0));
        }
    }
}

TEST_F(QueryTest, SizedListOfNothingOrOfAnImpossibleSize) {
    addThree();
    uaddr_t sl = patterned(sizeof(session_list));
    // Size 0 counts as success, unlike the negative and huge sizes below.
    EXPECT_EQ(handle_ioctlGetVSList2(sizedRequest(0, sl)), 0);
    EXPECT_TRUE(allAre(sl, 0, sizeof(session_list), kPattern)) << "size 0 writes nothing";
    EXPECT_EQ(handle_ioctlGetVSList2(sizedRequest(0, 0)), 0) << "not even to a bad address";
    EXPECT_FALSE(klog_contains("ERROR"));

    for (int size : {-1, INT_MIN, INT_MAX}) {
        // Taken anew in each round, so the count of exactly one message belongs to this size and
        // not to an earlier one.
        auto before = klog_last_seq();
        EXPECT_EQ(handle_ioctlGetVSList2(sizedRequest(size, sl)), -1) << size;
        EXPECT_EQ(klog_count("<3>vsm: ERROR: Could not allocate session list.\n", before), 1u) << size;
    }
    EXPECT_TRUE(allAre(sl, 0, sizeof(session_list), kPattern));
}

TEST_F(QueryTest, DeviceLookupMatchesTheRequestedNumberOnly) {
    // Sessions 3 and 6 share device 8:17, and the lookup is expected to return 3, the one
    // registered first. The misses check near matches: 8:18 must not fall back to its disk 8:16,
    // and 9:17 and 8:0 agree in one number only.
    add({3, 8, 17, "/dev/sdb1", "/s/a.cow_vsm1"});  // a partition of disk (8,16)
    add({4, 8, 16, "/dev/sdb", "/s/b.cow_vsm2"});   // the whole disk
    add({6, 8, 17, "/dev/sdb1", "/s/c.cow_vsm3"});  // the partition started again
    struct { int major, minor, id; } cases[] = {
        {8, 17, 3}, {8, 16, 4}, {8, 18, -1}, {9, 17, -1}, {8, 0, -1}};
    for (auto& c : cases) {
        uaddr_t a = userBuffer(sizeof(snap_shot_request));
        auto* ssr = userPtr<snap_shot_request>(a);
        *ssr = {.id = -7, .major = c.major, .minor = c.minor};
        std::strcpy(ssr->device_name, "kept");
        int r = handle_ioctlGetVSDev(a);
        SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
        // A negative id in the table marks a lookup that must fail. The request starts with -7, so
        // an id overwritten with -1 would be noticed.
        if (c.id < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ssr->id, -7);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ssr->id, c.id);
            EXPECT_STREQ(ssr->device_name, "kept") << "the whole record comes back";
        }
    }
}

TEST_F(QueryTest, TextsOfASession) {
    cow_session* cs = add({2, 8, 17, "/dev/sdb1", "/var/snap/base.cow_vsm1"});
    // A second session, so the handlers have to select by id and cannot simply return the only one
    // there is.
    add({9, 8, 33, "/dev/sdc1", "/var/snap/other.cow_vsm2"});
    struct { int (*handler)(unsigned long); const char* text; } paths[] = {
        {handle_ioctlGetDevPath, "/dev/sdb1"},
        {handle_ioctlGetBackingFile, "/var/snap/base.cow_vsm1"},
    };
    for (auto& p : paths) {
        uaddr_t gs = textRequest(2);
        ASSERT_EQ(p.handler(gs), 0);
        EXPECT_STREQ(userPtr<get_string>(gs)->string, p.text);
        // For "/dev/sdb1" this is 4 + 9 + 1 = 14: id, characters and NUL. From offset 14 on, the
        // pattern must still be there.
        std::size_t end = 4 + std::strlen(p.text) + 1;
        EXPECT_TRUE(allAre(gs, end, sizeof(get_string), kPattern)) << "copied with its NUL only";
        EXPECT_EQ(p.handler(textRequest(4)), -1);
    }

    // A session that is found and healthy gives an empty text, whereas an unknown id gives "NO
    // ERROR". The amount written differs too: here the pattern survives past the first
    // ERROR_MSG_SIZE bytes.
    uaddr_t healthy = textRequest(2);
    ASSERT_EQ(handle_ioctlGetSessionError(healthy), 0);
    EXPECT_TRUE(allAre(healthy, 4, 4 + ERROR_MSG_SIZE, 0)) << "a healthy session has no text";
    EXPECT_TRUE(allAre(healthy, 4 + ERROR_MSG_SIZE, sizeof(get_string), kPattern))
        << "only the first 256 bytes are written";

    // The order matters: the first error is the one that stays, so the later ERR_FILE_IO must not
    // replace "NO THREADS".
    invalidate_session(cs, ERR_NO_THREADS);
    invalidate_session(cs, ERR_FILE_IO);
    uaddr_t failed = textRequest(2);
    ASSERT_EQ(handle_ioctlGetSessionError(failed), 0);
    EXPECT_STREQ(userPtr<get_string>(failed)->string, "NO THREADS");
    EXPECT_TRUE(allAre(failed, 4 + 10, 4 + ERROR_MSG_SIZE, 0));
    EXPECT_TRUE(allAre(failed, 4 + ERROR_MSG_SIZE, sizeof(get_string), kPattern));

    // A full-length path without a NUL is copied whole and nothing beyond it.
    std::memset(cs->other_info->device_path, 'p', sizeof(cs->other_info->device_path));
    // The request is filled with the pattern beforehand, so finding 'p' up to the last byte proves
    // the copy was complete. A string comparison would not do, as there is no NUL to stop at.
    uaddr_t full = textRequest(2);
    ASSERT_EQ(handle_ioctlGetDevPath(full), 0);
    EXPECT_TRUE(allAre(full, 4, sizeof(get_string), 'p'));
}

TEST_F(QueryTest, BadAddressesAndAllocationFailures) {
    addThree();
    const std::string alloc_list = "<3>vsm: ERROR: Could not allocate session list.\n";
    const std::string alloc_string = "<3>vsm: ERROR: Could not allocate string.\n";
    const std::string in_string = "<3>vsm: ERROR: Could not copy string request from user space.\n";
    const std::string in_request =
        "<3>vsm: ERROR: Could not copy session list requset from user space.\n";
    uaddr_t good_sl = userBuffer(2 * sizeof(session_list));
    // straddling() leaves 2 mapped bytes, so even the 4-byte count crosses the end. The no-memory
    // rows use valid addresses, and their text requests name listed sessions 5 and 7, so the
    // allocation is the only thing that can fail.
    struct {
        const char* what;
        int (*handler)(unsigned long);
        uaddr_t arg;
        bool fail_alloc;
        std::string message;  // empty: none
    } cases[] = {
        {"count, bad address", handle_ioctlGetVSListCount, straddling(), false, ""},
        {"fixed list, bad address", handle_ioctlGetVSList, straddling(), false, ""},
        {"fixed list, no memory", handle_ioctlGetVSList, userBuffer(704), true, alloc_list},
        {"sized list, bad request", handle_ioctlGetVSList2, straddling(), false, in_request},
        {"sized list, bad array", handle_ioctlGetVSList2, sizedRequest(2, straddling()), false, ""},
        {"sized list, no memory", handle_ioctlGetVSList2, sizedRequest(2, good_sl), true, alloc_list},
        {"device lookup, bad address", handle_ioctlGetVSDev, straddling(), false,
         "<3>vsm: ERROR: Could not copy snapshot request from user space.\n"},
        {"device path, bad address", handle_ioctlGetDevPath, straddling(), false, in_string},
        {"cow path, bad address", handle_ioctlGetBackingFile, straddling(), false, in_string},
        {"error text, bad address", handle_ioctlGetSessionError, straddling(), false, in_string},
        {"error text, no memory", handle_ioctlGetSessionError, textRequest(5), true, alloc_string},
        {"device path, no memory", handle_ioctlGetDevPath, textRequest(7), true, alloc_string},
    };
    for (auto& c : cases) {
        auto before = klog_last_seq();
        // Armed just before the call and reset right after it, so the fault hits this handler and
        // cannot carry over into the next row.
        if (c.fail_alloc) fault_fail_next(fault_kind::kmalloc, 1);
        EXPECT_EQ(c.handler(c.arg), -1) << c.what;
        fault_reset_all();
        auto lines = klog_read(before);
        if (c.message.empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << lines.front().text;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0].text, c.message) << c.what;
        }
    }
}

// The queries walk the registry while sessions come and go; each reply is one of the states
// the registry went through.
TEST_F(QueryTest, QueriesRaceWithRegistryChanges) {
    addThree();
    // Built but not registered, and given its error before the thread starts. From then on only
    // its place in the registry changes, which keeps the set of valid replies small.
    cow_session* moving = build({11, 8, 49, "/dev/sdd1", "/s/d.cow_vsm4"});
    invalidate_session(moving, ERR_NO_COPY);
    std::atomic<bool> done{false};
    // Each round ends with unregister_session, so the record is off the registry when the thread
    // finishes.
    std::thread changer([&] {
        while (!done) {
            register_session(moving);
            unregister_session(moving);
        }
    });
    uaddr_t count = userBuffer(sizeof(int));
    uaddr_t sl = userBuffer(4 * sizeof(session_list));
    // Room for one more than the three steady sessions, so the last entry tells the state: 0 while
    // the moving session is out, 11 while it is listed.
    uaddr_t req = sizedRequest(4, sl);
    uaddr_t gs = textRequest(11);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(handle_ioctlGetVSListCount(count), 0);
        // The count is not compared with the list fetched next, because the registry may change
        // between the two calls.
        int n = *userPtr<int>(count);
        EXPECT_TRUE(n == 3 || n == 4) << n;
        EXPECT_EQ(handle_ioctlGetVSList2(req), 0);
        std::vector<int> got = ids(sl, 4);
        EXPECT_TRUE(got == (std::vector<int>{7, 3, 5, 0}) || got == (std::vector<int>{7, 3, 5, 11}));
        // The buffer still holds the error text of the previous round. Clearing it makes sure a
        // path found below was written by this call.
        std::memset(userPtr<get_string>(gs)->string, 0, sizeof(get_string::string));
        // Failure is a valid outcome here, since session 11 may be out of the registry; only a
        // successful reply must carry the whole path.
        if (handle_ioctlGetBackingFile(gs) == 0) {
            EXPECT_STREQ(userPtr<get_string>(gs)->string, "/s/d.cow_vsm4");
        }
        EXPECT_EQ(handle_ioctlGetSessionError(gs), 0);
        std::string text = userPtr<get_string>(gs)->string;
        // "NO COPY" means the session was found with its error, "NO ERROR" that it was not listed
        // at that moment.
        EXPECT_TRUE(text == "NO ERROR" || text == "NO COPY") << text;
    }
    // Set before the join, which would otherwise wait forever. The join in turn has to finish
    // before TearDown frees the record the thread works on.
    done = true;
    changer.join();
}

}  // namespace
}  // namespace vsm::test
