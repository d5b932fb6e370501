/* pw-exit: exit_group(0) at once, the program of the suite's pinned storm.
 * No libc, its own _start: nothing is loaded after its exec, so its
 * process is gone as soon as it has started, as a static program on a
 * local disk's page cache would be; a dynamic one would first open its
 * libraries, which in a guest come from the host's shared root. */
#include <asm/unistd.h>

#define PW_STR(x) #x
#define PW_XSTR(x) PW_STR(x)
#define PW_NR PW_XSTR(__NR_exit_group)

#if defined(__x86_64__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  mov $" PW_NR ", %eax\n  xor %edi, %edi\n  syscall\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  mov x8, #" PW_NR "\n  mov x0, #0\n  svc #0\n");
#elif defined(__arm__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  mov r7, #" PW_NR "\n  mov r0, #0\n  svc #0\n");
#elif defined(__s390x__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  lghi %r1, " PW_NR "\n  lghi %r2, 0\n  svc 0\n");
#elif defined(__powerpc64__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  li 0, " PW_NR "\n  li 3, 0\n  sc\n");
#elif defined(__riscv)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "  li a7, " PW_NR "\n  li a0, 0\n  ecall\n");
#else
#error "pw-exit has no _start for this architecture"
#endif
