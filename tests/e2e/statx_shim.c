/* LD_PRELOAD wrapper of libc's statx(), for the end-to-end tests only: the
 * process gets the answers of a kernel before 5.8, which marks no mount's
 * root (neither the attribute nor its bit in the mask) and sets the
 * automount mark without naming it in the mask. Many virtual machines still
 * run such kernels (4.18, 5.4). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>

typedef int (*statx_fn)(int, const char*, int, unsigned int, struct statx*);

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st)
{
    /* Found once: a lookup per call would weigh on what a benchmark measures. */
    static statx_fn found;
    statx_fn real = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
    if (real == NULL) {
        real = (statx_fn)dlsym(RTLD_NEXT, "statx");
        __atomic_store_n(&found, real, __ATOMIC_RELEASE);
    }
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(dir, path, flags, mask, st);
    if (result == 0) {
        st->stx_attributes_mask &= ~(__u64)(STATX_ATTR_MOUNT_ROOT | STATX_ATTR_AUTOMOUNT);
        st->stx_attributes &= ~(__u64)STATX_ATTR_MOUNT_ROOT;
    }
    return result;
}
