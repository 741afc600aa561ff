/* A consumer as a Visual Studio user builds it: C89 in Microsoft's mode,
 * linked against the .lib import libraries only (no C runtime, an entry
 * point of its own). It reads the robot block through the consumer
 * library (a call and the header's own view) and the seed library, and
 * prints one line:
 *   version V read R frame F bat B right S view R frame F seed B camera C
 * then ends with status 0, or 1 when a call failed. */
#include <stddef.h>

#include <dromvel_mem.h>
#include <dromvel_qeb.h>
#include <qeb_mem.h>

/* The kernel32 functions it needs, declared here: Microsoft's
 * headers are not part of this build. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);

/* Without a C runtime, the copies the compiler makes calls of (the
 * header's inline read among them) land here. Volatile, so that these loops
 * are not turned into calls of themselves. */
void* __cdecl memcpy(void* to, const void* from, size_t size) {
    volatile unsigned char* out = (volatile unsigned char*)to;
    const unsigned char* in = (const unsigned char*)from;
    while (size-- > 0) *out++ = *in++;
    return to;
}

void* __cdecl memset(void* to, int value, size_t size) {
    volatile unsigned char* out = (volatile unsigned char*)to;
    while (size-- > 0) *out++ = (unsigned char)value;
    return to;
}

static char line[256];
static int used;

static void put_text(const char* text) {
    while (*text != 0 && used < (int)sizeof line - 1) line[used++] = *text++;
}

static void put_number(long value) {
    char digits[16];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    if (value < 0) put_text("-");
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0 && used < (int)sizeof line - 1) line[used++] = digits[--n];
}

static void put_field(const char* name, long value) {
    put_text(" ");
    put_text(name);
    put_text(" ");
    put_number(value);
}

static dq_robot_sample called;
static dq_robot_sample viewed;

void __cdecl start(void) {
    dq_robot* robot;
    dq_robot_view view;
    unsigned long written;
    int read_result = DQ_NO_BLOCK;
    int view_result = DQ_NO_BLOCK;
    int seed_bat = -1;
    int ok;

    put_text("version ");
    put_number(dq_version());
    if (dq_robot_open(&robot) == DQ_OK) {
        read_result = dq_robot_read(robot, &called);
        if (dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view) == DQ_OK) {
            view_result = dq_robot_read_view(&view, &viewed);
        }
        dq_robot_close(robot);
    }
    if (init_shared_memory() == 1) {
        seed_bat = get_dromvel_batVoltage();
        stop_shared_memory();
    }
    put_field("read", read_result);
    put_field("frame", called.stamp.frame_id);
    put_field("bat", called.batVoltage);
    put_field("right", called.rightSpeed);
    put_field("view", view_result);
    put_field("frame", viewed.stamp.frame_id);
    put_field("seed", seed_bat);
    put_field("camera", is_qebclient_connected() ? 1 : 0);
    put_text("\r\n");
    WriteFile(GetStdHandle((unsigned long)-11), line, (unsigned long)used, &written, 0);
    ok = read_result == DQ_OK && view_result == DQ_OK && seed_bat == called.batVoltage;
    ExitProcess(ok ? 0 : 1);
}
