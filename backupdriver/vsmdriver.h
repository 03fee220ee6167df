// The control interface of vsmdriver, shared by the driver and the backup agent: the records
// that cross the user/kernel boundary (exact 32-bit x86 layouts, 4-byte packing, 32-bit user
// pointers), the ioctl command values and the session mode bits. Plain data, no locking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsm {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using uptr32 = std::uint32_t;  // a user address of the 32-bit agent
using ulong32 = std::uint32_t; // "unsigned long" of the 32-bit kernel

// Mode bits of snap_shot_request.mode.
enum : int {
    // The values are single bits and combine: a request for tracking with a user-space COW file
    // carries 1 | 4 = 5, and bit 2 in the reply to its successful start makes that 7.
    CHANGE_TRACKING = 1,  // attach change tracking to the session
    SESSION_STARTED = 2,  // added by the driver to the reply of a successful start
    USER_SPACE_FILE = 4,  // the COW file is supplied from user space; required
};

// Majors 120 here and 121 below are fixed numbers from the range 120 to 127, which Linux leaves to
// local and experimental use, so another local driver may already hold one of them.
inline constexpr int VSM_CHAR_MAJOR = 120;
inline constexpr int VSM_CHAR_MINORS = 256;
inline constexpr const char* VSM_CHAR_NAME = "vsmdriver";
inline constexpr int VSM_CLONE_MAJOR = 121;

inline constexpr std::uint64_t VSM_VERSION_MAJOR = 4;
inline constexpr std::uint64_t VSM_VERSION_MINOR = 6;
inline constexpr std::uint64_t VSM_VERSION_MAINT = 0;
inline constexpr std::uint64_t VSM_VERSION_BUILD = 27;

#pragma pack(push, 4)

// Six commands encode the size of this record, so changing it changes all six values. At 12592
// bytes it is close to the 16383 that the 14-bit size field can hold: one more 4096-byte path
// would give 16688 and spill into the direction bits.
struct snap_shot_request {
    int id;
    int major;
    int minor;
    int mode;
    int active_sessions;
    // The four arrays match those of other_info in size (256 + 3 * 4096 = 12544 bytes), so whole
    // arrays fit either way. Nothing in the type guarantees a terminating zero; a reader has to
    // bound its scan by the array size.
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];
    char backing_dev[4096];
    ulong32 time;
    u64 bfree;
    // snap_info keeps its freeze times as unsigned long. The fixed 32 bits here keep the layout
    // independent of the compiler's long, and a wider value loses its upper half when assigned.
    ulong32 sec_get_freez;
    ulong32 nsec_get_freez;
    ulong32 sec_froze;
    ulong32 nsec_froze;
};

// Also the element type of the array behind session_list_request, so its size is the stride:
// element 1 starts at byte 44, and any padding would shift every later element.
struct session_list {
    int id;
    ulong32 time;
    u64 changed_blocks;
    ulong32 block_size;
    ulong32 sec_get_freez;
    ulong32 nsec_get_freez;
    ulong32 sec_froze;
    ulong32 nsec_froze;
    int mode;
    int error;
};

// Shared by commands 26 to 28, which have the same type and size fields, so only the command
// number tells which string is wanted. A session's error text, at most ERROR_MSG_SIZE (256) bytes,
// fits easily.
struct get_string {
    int id;
    char string[4096];
};

// The 16-bit device numbers are narrower than Linux allows for minors (20 bits): minor 65536 would
// be stored as 0. The v2 record has room for the full range.
struct change_record_usr {
    std::uint16_t major;
    std::uint16_t minor;
    u64 start_sector;
    u64 num_sectors;
};

struct change_record_usr_v2 {
    u64 major;
    u64 minor;
    u64 start_sector;
    u64 num_sectors;
};

// The size is a count of elements, not bytes: 10 entries need 10 * 44 = 440 bytes. It is signed,
// so a negative count can be expressed and must be excluded before it is multiplied by a sizeof.
struct session_list_request {
    int size;
    // An integer rather than a pointer, so the record stays 8 bytes in a 64-bit build too; it must
    // be converted to a user-space pointer before use.
    uptr32 sl;  // session_list[size]
};

struct change_recrod_request {
    int size;
    int tracking;
    int inqueue;
    uptr32 cru;  // change_record_usr[size]
};

// Laid out exactly like the first request; only the records behind cru differ. Ten of them take
// 320 bytes here against 200 there, so handling one request as the other would use the wrong
// stride.
struct change_recrod_request_v2 {
    int size;
    int tracking;
    int inqueue;
    uptr32 cru;  // change_record_usr_v2[size]
};

struct version_info {
    u64 major;
    u64 minor;
    u64 maint;
    u64 build;
};

struct set_cow_file {
    int id;
    // A descriptor has meaning only in the file table of the process that opened it, so it has to
    // be resolved in the context of the calling process.
    int fd;
    char backing_file[4096];
};

struct zq_thread_info {
    int id;
    int session_id;
    int file_fd;
    int buffer_size;
    ulong32 user_addr;
};

#pragma pack(pop)

// Sizes and offsets of the 32-bit ABI.
static_assert(sizeof(snap_shot_request) == 12592);
// The size check alone would miss two fields of equal width changing places, such as major and
// minor; the offsets catch that.
static_assert(offsetof(snap_shot_request, id) == 0);
static_assert(offsetof(snap_shot_request, major) == 4);
static_assert(offsetof(snap_shot_request, minor) == 8);
static_assert(offsetof(snap_shot_request, mode) == 12);
static_assert(offsetof(snap_shot_request, active_sessions) == 16);
static_assert(offsetof(snap_shot_request, device_name) == 20);
static_assert(offsetof(snap_shot_request, device_path) == 276);
static_assert(offsetof(snap_shot_request, backing_file) == 4372);
static_assert(offsetof(snap_shot_request, backing_dev) == 8468);
static_assert(offsetof(snap_shot_request, time) == 12564);
static_assert(offsetof(snap_shot_request, bfree) == 12568);
static_assert(offsetof(snap_shot_request, sec_get_freez) == 12576);
static_assert(offsetof(snap_shot_request, nsec_get_freez) == 12580);
static_assert(offsetof(snap_shot_request, sec_froze) == 12584);
static_assert(offsetof(snap_shot_request, nsec_froze) == 12588);

// 4 + 4 + 8 + 7 * 4 = 44. With 8-byte alignment for changed_blocks the size would round up to 48,
// which the 4-byte packing prevents.
static_assert(sizeof(session_list) == 44);
static_assert(offsetof(session_list, id) == 0);
static_assert(offsetof(session_list, time) == 4);
static_assert(offsetof(session_list, changed_blocks) == 8);
static_assert(offsetof(session_list, block_size) == 16);
static_assert(offsetof(session_list, sec_get_freez) == 20);
static_assert(offsetof(session_list, nsec_get_freez) == 24);
static_assert(offsetof(session_list, sec_froze) == 28);
static_assert(offsetof(session_list, nsec_froze) == 32);
static_assert(offsetof(session_list, mode) == 36);
static_assert(offsetof(session_list, error) == 40);

static_assert(sizeof(get_string) == 4100);
static_assert(offsetof(get_string, id) == 0);
static_assert(offsetof(get_string, string) == 4);

static_assert(sizeof(change_record_usr) == 20);
static_assert(offsetof(change_record_usr, major) == 0);
static_assert(offsetof(change_record_usr, minor) == 2);
// Packing puts this field right after the two 16-bit numbers; natural 8-byte alignment would move
// it to 8 and grow the record from 20 to 24 bytes.
static_assert(offsetof(change_record_usr, start_sector) == 4);
static_assert(offsetof(change_record_usr, num_sectors) == 12);

static_assert(sizeof(change_record_usr_v2) == 32);
static_assert(offsetof(change_record_usr_v2, major) == 0);
static_assert(offsetof(change_record_usr_v2, minor) == 8);
static_assert(offsetof(change_record_usr_v2, start_sector) == 16);
static_assert(offsetof(change_record_usr_v2, num_sectors) == 24);

static_assert(sizeof(session_list_request) == 8);
static_assert(offsetof(session_list_request, size) == 0);
static_assert(offsetof(session_list_request, sl) == 4);

static_assert(sizeof(change_recrod_request) == 16);
static_assert(offsetof(change_recrod_request, size) == 0);
static_assert(offsetof(change_recrod_request, tracking) == 4);
static_assert(offsetof(change_recrod_request, inqueue) == 8);
static_assert(offsetof(change_recrod_request, cru) == 12);
static_assert(sizeof(change_recrod_request_v2) == 16);
static_assert(offsetof(change_recrod_request_v2, cru) == 12);

static_assert(sizeof(version_info) == 32);
static_assert(offsetof(version_info, major) == 0);
static_assert(offsetof(version_info, minor) == 8);
static_assert(offsetof(version_info, maint) == 16);
static_assert(offsetof(version_info, build) == 24);

static_assert(sizeof(set_cow_file) == 4104);
static_assert(offsetof(set_cow_file, id) == 0);
static_assert(offsetof(set_cow_file, fd) == 4);
static_assert(offsetof(set_cow_file, backing_file) == 8);

static_assert(sizeof(zq_thread_info) == 20);
static_assert(offsetof(zq_thread_info, id) == 0);
static_assert(offsetof(zq_thread_info, session_id) == 4);
static_assert(offsetof(zq_thread_info, file_fd) == 8);
static_assert(offsetof(zq_thread_info, buffer_size) == 12);
static_assert(offsetof(zq_thread_info, user_addr) == 16);

// ---- command values: type '*', write-only direction, size of the named type ----
inline constexpr unsigned VSM_IOC_TYPE = '*';
inline constexpr unsigned IOC_WRITE_DIR = 1u;
// Bits 0 to 7 hold the number, 8 to 15 the type, 16 to 29 the size and 30 to 31 the direction.
// Nothing is masked, so nr must stay below 256 and size below 16384 or they corrupt the
// neighbouring field. For number 21 and size 12592 (0x3130) the result is 0x40000000 | 0x31300000
// | 0x2A00 | 0x15 = 0x71302A15.
constexpr unsigned vsm_iow(unsigned nr, unsigned size) {
    return (IOC_WRITE_DIR << 30) | (size << 16) | (VSM_IOC_TYPE << 8) | nr;
}
constexpr unsigned ioc_nr(unsigned cmd) { return cmd & 0xffu; }
// The mask removes the direction bits left by the shift: 0x71302A15 gives 0x7130, then 0x3130 =
// 12592.
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x3fffu; }

inline constexpr unsigned IOCTL_START_VS = vsm_iow(21, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_STOP_VS = vsm_iow(22, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_GET_VS_LIST = vsm_iow(23, sizeof(session_list));
inline constexpr unsigned IOCTL_GET_VS_DEV = vsm_iow(25, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_GET_DEV_PATH = vsm_iow(26, sizeof(get_string));
inline constexpr unsigned IOCTL_GET_BACKING_FILE = vsm_iow(27, sizeof(get_string));
inline constexpr unsigned IOCTL_GET_SESSION_ERROR = vsm_iow(28, sizeof(get_string));
inline constexpr unsigned IOCTL_GET_CHANGED_RECORDS = vsm_iow(29, sizeof(change_recrod_request));
inline constexpr unsigned IOCTL_UNBLOCK_CHANGE_RECORDS = vsm_iow(30, sizeof(int));
inline constexpr unsigned IOCTL_LIST_LOCKS = vsm_iow(31, sizeof(int));
// The encoded size is 8 although version_info has 32 bytes, so ioc_size of this command is not the
// length of that record. Using sizeof(version_info) here would change the command value.
inline constexpr unsigned IOCTL_GET_VERSION = vsm_iow(32, 8);  // sized as a pointer-pair type
inline constexpr unsigned IOCTL_GET_VS_LIST2 = vsm_iow(33, sizeof(session_list_request));
inline constexpr unsigned IOCTL_GET_VS_LIST_COUNT = vsm_iow(34, sizeof(int));
inline constexpr unsigned IOCTL_UNLOAD = vsm_iow(35, sizeof(int));
inline constexpr unsigned IOCTL_ERROR_CTS = vsm_iow(36, sizeof(int));
inline constexpr unsigned IOCTL_SET_COW_FILE = vsm_iow(37, sizeof(set_cow_file));
inline constexpr unsigned IOCTL_START_VS2 = vsm_iow(38, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_RUN_IO_THREAD = vsm_iow(39, sizeof(zq_thread_info));
inline constexpr unsigned IOCTL_THREAD_WAIT_TIMEOUT = vsm_iow(40, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_NO_THREAD_SHUTDOWN = vsm_iow(41, sizeof(snap_shot_request));
inline constexpr unsigned IOCTL_GET_CHANGED_RECORDS_V2 =
    vsm_iow(42, sizeof(change_recrod_request_v2));

// Pins the values the agent and the driver must agree on. Growing snap_shot_request by 4 bytes
// would turn this one into 0x71342A15 and stop the build.
static_assert(IOCTL_START_VS == 0x71302A15);
static_assert(IOCTL_STOP_VS == 0x71302A16);
static_assert(IOCTL_GET_VS_LIST == 0x402C2A17);
static_assert(IOCTL_GET_VS_DEV == 0x71302A19);
static_assert(IOCTL_GET_DEV_PATH == 0x50042A1A);
static_assert(IOCTL_GET_BACKING_FILE == 0x50042A1B);
static_assert(IOCTL_GET_SESSION_ERROR == 0x50042A1C);
static_assert(IOCTL_GET_CHANGED_RECORDS == 0x40102A1D);
static_assert(IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042A1E);
static_assert(IOCTL_LIST_LOCKS == 0x40042A1F);
static_assert(IOCTL_GET_VERSION == 0x40082A20);
static_assert(IOCTL_GET_VS_LIST2 == 0x40082A21);
static_assert(IOCTL_GET_VS_LIST_COUNT == 0x40042A22);
static_assert(IOCTL_UNLOAD == 0x40042A23);
static_assert(IOCTL_ERROR_CTS == 0x40042A24);
static_assert(IOCTL_SET_COW_FILE == 0x50082A25);
static_assert(IOCTL_START_VS2 == 0x71302A26);
static_assert(IOCTL_RUN_IO_THREAD == 0x40142A27);
static_assert(IOCTL_THREAD_WAIT_TIMEOUT == 0x71302A28);
static_assert(IOCTL_NO_THREAD_SHUTDOWN == 0x71302A29);
// Differs from IOCTL_GET_CHANGED_RECORDS only in the last byte, since both requests are 16 bytes.
// The two 2A bytes are unrelated: the first is the type '*', the second is number 42.
static_assert(IOCTL_GET_CHANGED_RECORDS_V2 == 0x40102A2A);

}  // namespace vsm
