/* A stand-in for the USB mux shim library: the six functions the bindings call, over a
 * device table that tests fill through the fake_usbmux_* control functions (found with
 * dlsym on the same library). Forwards are only recorded; nothing is carried. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Callers walk an array of these by size, so the layout is part of the interface: 4 + 4 + 4 + 41 +
   3 = 56 bytes, a multiple of 4, which leaves the compiler no padding to add. */
typedef struct {
    uint32_t handle;
    int32_t pid;
    int32_t connType;
    /* May use all 41 bytes with no terminator, so it must be copied into a longer buffer before
       any string call. */
    char udid[41];
    char padding[3];
} UsbMuxDevice;

typedef struct {
    UsbMuxDevice record;
    char name[256];
} FakeDevice;

typedef struct {
    /* Only 0 or 1, so that summing the flags counts the forwards. A slot with 0 is free for the
       next start. */
    int live;
    char udid[64];
    uint16_t localPort;
    uint16_t devicePort;
} FakeForward;

#define MAX_DEVICES 16
#define MAX_FORWARDS 64

static FakeDevice devices[MAX_DEVICES];
static int deviceCount;
static FakeForward forwards[MAX_FORWARDS];
static int listResult;
static int nameResult;
static int stopResult;
static int startFails;
static int listCalls, freeCalls, startCalls, stopCalls, nameCalls;
static char lastError[512];
static void *lastFreed;

/* --- control ------------------------------------------------------------------------- */

void fake_usbmux_reset(void)
{
    memset(devices, 0, sizeof devices);
    memset(forwards, 0, sizeof forwards);
    deviceCount = 0;
    listResult = nameResult = stopResult = startFails = 0;
    listCalls = freeCalls = startCalls = stopCalls = nameCalls = 0;
    lastError[0] = 0;
    /* After a reset, "last freed was null" answers yes even though nothing has been freed; the
       "free" count tells the two cases apart. */
    lastFreed = NULL;
}

/* udid holds udidLength bytes (up to 41, no terminator needed). */
void fake_usbmux_add_device(uint32_t handle, int32_t pid, int32_t connType, const char *udid, int udidLength,
                            const char *name)
{
    /* A 17th device is dropped without a sign to the caller. */
    if (deviceCount >= MAX_DEVICES)
        return;
    FakeDevice *d = &devices[deviceCount++];
    memset(d, 0, sizeof *d);
    d->record.handle = handle;
    d->record.pid = pid;
    d->record.connType = connType;
    /* The memset above ends shorter ids: a 40-byte udid is followed by a zero, while a 41-byte one
       fills the field and has no terminator. */
    memcpy(d->record.udid, udid, udidLength > 41 ? 41 : (size_t)udidLength);
    snprintf(d->name, sizeof d->name, "%s", name);
}

/* The old records stay in the table but are out of reach, since the loops stop at deviceCount; the
   next add clears its slot. Forwards and call counts are kept. */
void fake_usbmux_remove_all(void) { deviceCount = 0; }
/* Only a negative value makes the list call fail; zero or above still lists the devices and
   returns 0. */
void fake_usbmux_set_list_result(int rc) { listResult = rc; }
void fake_usbmux_set_name_result(int rc) { nameResult = rc; }
void fake_usbmux_set_stop_result(int rc) { stopResult = rc; }
void fake_usbmux_set_start_fails(int fails) { startFails = fails; }
void fake_usbmux_set_last_error(const char *text) { snprintf(lastError, sizeof lastError, "%s", text); }
int fake_usbmux_calls(const char *which)
{
    if (!strcmp(which, "list")) return listCalls;
    if (!strcmp(which, "free")) return freeCalls;
    if (!strcmp(which, "start")) return startCalls;
    if (!strcmp(which, "stop")) return stopCalls;
    if (!strcmp(which, "name")) return nameCalls;
    return -1;
}
int fake_usbmux_live_forwards(void)
{
    int n = 0;
    for (int i = 0; i < MAX_FORWARDS; ++i)
        n += forwards[i].live;
    return n;
}
/* The local port of the live forward to that device, or -1. */
int fake_usbmux_forward_port(const char *udid)
{
    /* With several live forwards to one device, the lowest slot wins. */
    for (int i = 0; i < MAX_FORWARDS; ++i)
        if (forwards[i].live && !strcmp(forwards[i].udid, udid))
            return forwards[i].localPort;
    return -1;
}
int fake_usbmux_last_freed_was_null(void) { return lastFreed == NULL; }

/* --- the shim's functions -------------------------------------------------------------- */

int usbmux_list_devices(UsbMuxDevice **out, int *count)
{
    /* Counted before the failure check, as in the other calls, so refused calls show in the counts
       too. */
    ++listCalls;
    /* On failure neither out nor count is written. */
    if (listResult < 0) {
        snprintf(lastError, sizeof lastError, "%s", "usbmuxd is not running");
        return listResult;
    }
    /* With no devices one element is still allocated, because calloc of zero elements may return
       NULL. An empty list thus also gives the caller an array to free. */
    UsbMuxDevice *array = calloc(deviceCount > 0 ? (size_t)deviceCount : 1, sizeof(UsbMuxDevice));
    for (int i = 0; i < deviceCount; ++i)
        array[i] = devices[i].record;
    *out = array;
    *count = deviceCount;
    return 0;
}

void usbmux_free_device_list(UsbMuxDevice *array)
{
    ++freeCalls;
    /* Kept only to be compared with NULL; the memory behind it is gone after the next line. */
    lastFreed = array;
    free(array);
}

void *usbmux_iproxy_start(const char *udid, uint16_t localPort, uint16_t devicePort)
{
    ++startCalls;
    if (startFails) {
        snprintf(lastError, sizeof lastError, "%s", "forward refused");
        return NULL;
    }
    for (int i = 0; i < MAX_FORWARDS; ++i) {
        /* The lowest free slot is taken, so a stopped forward's address can come back as the
           handle of a later one. */
        if (!forwards[i].live) {
            forwards[i].live = 1;
            snprintf(forwards[i].udid, sizeof forwards[i].udid, "%s", udid);
            forwards[i].localPort = localPort;
            forwards[i].devicePort = devicePort;
            return &forwards[i];
        }
    }
    return NULL;
}

int usbmux_iproxy_stop(void *handle)
{
    ++stopCalls;
    FakeForward *f = handle;
    /* A null handle is counted and answered like any other. The slot is freed even when stopResult
       reports a failure. */
    if (f)
        f->live = 0;
    return stopResult;
}

int usbmux_get_device_name(const char *udid, char *buffer, size_t size)
{
    ++nameCalls;
    if (nameResult != 0) {
        snprintf(lastError, sizeof lastError, "no name for %s", udid);
        return nameResult;
    }
    for (int i = 0; i < deviceCount; ++i) {
        /* One byte longer than the field, so a udid that fills all 41 bytes still ends in a zero
           for strcmp. */
        char id[42] = {0};
        memcpy(id, devices[i].record.udid, 41);
        if (!strcmp(id, udid)) {
            snprintf(buffer, size, "%s", devices[i].name);
            return 0;
        }
    }
    snprintf(lastError, sizeof lastError, "unknown device %s", udid);
    return -2;
}

void usbmux_last_error_message(char *buffer, size_t size)
{
    /* Reading does not clear the text: it stays until the next failure, set call or reset. */
    snprintf(buffer, size, "%s", lastError);
}
