/* pw-door: one exec call, then exit_group, through one door of the kernel,
 * for the doors workload of the real-kernel suite (pw-trigger doors). It has
 * no libc, its own _start and its own system calls: a 32-bit build needs no
 * 32-bit libc, and amd64's, static and not PIE, keeps its data below 4 GiB,
 * where int $0x80's 32-bit pointers reach.
 *
 *   pw-door DOOR CALL OUTCOME SELF
 *     CALL (execve, execveat or fexecve) through DOOR. ok: of SELF, which
 *     runs as "pw-held DOOR hold" (fexecve: a copy of SELF in a memfd named
 *     pw-door); fail: of a path that does not exist (fexecve: an empty
 *     memfd), after which it holds itself, as below.
 *   pw-held DOOR hold
 *     reads its stdin to the end, then calls exit_group(0) through DOOR.
 *
 * DOOR: native, the build's own system call; compat, the same in
 * pw-door32, a 32-bit build for a 64-bit kernel; on amd64 also ia32,
 * int $0x80 from this 64-bit program. Exit status 0 where every call went
 * as OUTCOME says, 100 + errno where one did not, 2 for a wrong use. */
#include <asm/unistd.h>

typedef unsigned long ul;

#define AT_FDCWD (-100)
#define AT_EMPTY_PATH 0x1000
#define O_RDONLY 0
#define EINTR 4
#define ENOENT 2
#define ENOEXEC 8
#define MISSING "/nonexistent/pw-door-missing"

#ifdef PROCWATCH_DOOR_COMPAT
#define OWN_DOOR "compat"
#else
#define OWN_DOOR "native"
#endif

#if defined(__x86_64__)
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long r10 __asm__("r10") = d, r8 __asm__("r8") = e,
                    r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
/* The 32-bit entry from 64-bit code: i386's numbers, arguments in ebx, ecx,
 * edx, esi and edi; the kernel clears r8 to r11. */
static long int80(long n, long a, long b, long c, long d, long e) {
  long ret;
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                   : "r8", "r9", "r10", "r11", "memory");
  return (int)ret;
}
#define IA32_EXECVE 11
#define IA32_EXIT_GROUP 252
#define IA32_EXECVEAT 358
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\txor %rbp,%rbp\n\tmov %rsp,%rdi\n\tand $-16,%rsp\n\tcall cmain\n"
    "\thlt\n");
#elif defined(__aarch64__)
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 __asm__("x8") = n, x0 __asm__("x0") = a,
                   x1 __asm__("x1") = b, x2 __asm__("x2") = c,
                   x3 __asm__("x3") = d, x4 __asm__("x4") = e,
                   x5 __asm__("x5") = f;
  __asm__ volatile("svc #0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\tmov x29, #0\n\tmov x30, #0\n\tmov x0, sp\n\tbl cmain\n\tbrk #0\n");
#elif defined(__arm__)
/* EABI: the number in r7, which -marm leaves free of the frame pointer. */
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long r7 __asm__("r7") = n, r0 __asm__("r0") = a,
                   r1 __asm__("r1") = b, r2 __asm__("r2") = c,
                   r3 __asm__("r3") = d, r4 __asm__("r4") = e,
                   r5 __asm__("r5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(r0)
                   : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
                   : "memory");
  return r0;
}
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\tmov fp, #0\n\tmov lr, #0\n\tmov r0, sp\n\tbic sp, sp, #7\n"
    "\tbl cmain\n\tudf #0\n");
#elif defined(__s390__)
/* svc 0 takes the number from r1, for every call; arguments in r2 to r7. */
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long r1 __asm__("1") = n, r2 __asm__("2") = a, r3 __asm__("3") = b,
                   r4 __asm__("4") = c, r5 __asm__("5") = d,
                   r6 __asm__("6") = e, r7 __asm__("7") = f;
  __asm__ volatile("svc 0"
                   : "+d"(r2)
                   : "d"(r1), "d"(r3), "d"(r4), "d"(r5), "d"(r6), "d"(r7)
                   : "memory");
  return r2;
}
#if defined(__s390x__)
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\tlgr %r2,%r15\n\taghi %r15,-160\n\txc 0(8,%r15),0(%r15)\n"
    "\tbrasl %r14,cmain\n\t.long 0\n");
#else
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\tlr %r2,%r15\n\tahi %r15,-96\n\txc 0(4,%r15),0(%r15)\n"
    "\tbras %r14,1f\n\t.long cmain\n1:\tl %r1,0(%r14)\n\tbasr %r14,%r1\n"
    "\t.long 0\n");
#endif
#elif defined(__powerpc64__)
/* A failed call sets cr0's summary overflow bit and returns errno. */
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long r0 __asm__("r0") = n, r3 __asm__("r3") = a,
                   r4 __asm__("r4") = b, r5 __asm__("r5") = c,
                   r6 __asm__("r6") = d, r7 __asm__("r7") = e,
                   r8 __asm__("r8") = f;
  __asm__ volatile("sc\n\tbns+ 1f\n\tneg 3,3\n1:"
                   : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7),
                     "+r"(r8)
                   :
                   : "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
  return r3;
}
/* ELFv2: the TOC pointer in r2, from the program's own address. */
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\tbl 1f\n1:\tmflr 12\n"
    "\taddis 2,12,(.TOC.-1b)@ha\n\taddi 2,2,(.TOC.-1b)@l\n"
    "\tmr 3,1\n\tclrrdi 1,1,4\n\tli 0,0\n\tstdu 0,-32(1)\n"
    "\tbl cmain\n\tnop\n\ttrap\n");
#elif defined(__riscv) && __riscv_xlen == 64
static long sc6(long n, long a, long b, long c, long d, long e, long f) {
  register long a7 __asm__("a7") = n, a0 __asm__("a0") = a,
                   a1 __asm__("a1") = b, a2 __asm__("a2") = c,
                   a3 __asm__("a3") = d, a4 __asm__("a4") = e,
                   a5 __asm__("a5") = f;
  __asm__ volatile("ecall"
                   : "+r"(a0)
                   : "r"(a7), "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5)
                   : "memory");
  return a0;
}
__asm__(
    ".text\n.globl _start\n_start:\n"
    "\t.option push\n\t.option norelax\n\tla gp, __global_pointer$\n"
    "\t.option pop\n\tmv a0, sp\n\tcall cmain\n\tunimp\n");
#else
#error "pw-door has no system call for this architecture"
#endif

#define sc3(n, a, b, c) sc6((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)

/* The compiler may call these. */
void *memset(void *to, int c, ul n) {
  unsigned char *p = to;
  while (n--) *p++ = (unsigned char)c;
  return to;
}
void *memcpy(void *to, const void *from, ul n) {
  unsigned char *p = to;
  const unsigned char *q = from;
  while (n--) *p++ = *q++;
  return to;
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static void __attribute__((noreturn)) exit_native(long code) {
  sc3(__NR_exit_group, code, 0, 0);
  for (;;) {
  }
}
/* A call that did not go as designed: 100 + its errno. */
static void __attribute__((noreturn)) wrong(long result) {
  long error = -result;
  exit_native(result < 0 && error < 100 ? 100 + error : 99);
}
static void __attribute__((noreturn)) usage(void) {
  static const char text[] =
      "usage: pw-door DOOR execve|execveat|fexecve ok|fail SELF\n"
      "       pw-held DOOR hold\n";
  sc3(__NR_write, 2, text, sizeof text - 1);
  exit_native(2);
}

/* A memfd, holding a copy of `path` where it is given. */
static int memfd_of(const char *path) {
  static char buffer[4096];
  long fd = sc3(__NR_memfd_create, "pw-door", 0, 0), in, n;
  if (fd < 0) wrong(fd);
  if (!path) return fd;
  in = sc6(__NR_openat, AT_FDCWD, (long)path, O_RDONLY, 0, 0, 0);
  if (in < 0) wrong(in);
  while ((n = sc3(__NR_read, in, buffer, sizeof buffer)) > 0) {
    if (sc3(__NR_write, fd, buffer, n) != n) wrong(-5);
  }
  if (n < 0) wrong(n);
  sc3(__NR_close, in, 0, 0);
  return fd;
}

#if defined(__x86_64__)
/* int $0x80's arguments, copied below 4 GiB; the environment empty. */
static char pool[4096];
static unsigned int argv32[8], envp32[1];
static unsigned int low(const void *p) {
  if ((ul)p >> 32) wrong(-14);
  return (unsigned int)(ul)p;
}
static ul length(const char *s) {
  ul n = 0;
  while (s[n]) n++;
  return n;
}
static unsigned int copy32(const char *text, ul *used) {
  ul size = length(text) + 1;
  if (*used + size > sizeof pool) wrong(-7);
  memcpy(pool + *used, text, size);
  *used += size;
  return low(pool + *used - size);
}
static long exec_ia32(int fd, int at, const char *path, char **argv) {
  ul used = 0;
  int i;
  unsigned int name = copy32(fd >= 0 ? "" : path, &used);
  for (i = 0; argv[i] && i < 7; i++) argv32[i] = copy32(argv[i], &used);
  argv32[i] = 0;
  envp32[0] = 0;
  if (fd >= 0) {
    return int80(IA32_EXECVEAT, fd, name, low(argv32), low(envp32),
                 AT_EMPTY_PATH);
  }
  if (at) {
    return int80(IA32_EXECVEAT, AT_FDCWD, name, low(argv32), low(envp32), 0);
  }
  return int80(IA32_EXECVE, name, low(argv32), low(envp32), 0, 0);
}
#endif

/* The call through the door: execve of `path` (`at`: execveat), or of the
 * descriptor `fd` where it is one. */
static long exec_through(int ia32, int fd, int at, const char *path,
                         char **argv, char **envp) {
#if defined(__x86_64__)
  if (ia32) return exec_ia32(fd, at, path, argv);
#else
  (void)ia32;
#endif
  if (fd >= 0) {
    return sc6(__NR_execveat, fd, (long)"", (long)argv, (long)envp,
               AT_EMPTY_PATH, 0);
  }
  if (at) {
    return sc6(__NR_execveat, AT_FDCWD, (long)path, (long)argv, (long)envp, 0,
               0);
  }
  return sc3(__NR_execve, path, argv, envp);
}

static void __attribute__((noreturn)) exit_through(int ia32, long code) {
#if defined(__x86_64__)
  if (ia32) wrong(int80(IA32_EXIT_GROUP, code, 0, 0, 0, 0));
#else
  (void)ia32;
#endif
  exit_native(code);
}

/* Until the write end of stdin's pipe is closed. */
static void hold(void) {
  char byte;
  long got;
  while ((got = sc3(__NR_read, 0, &byte, 1)) != 0) {
    if (got < 0 && got != -EINTR) break;
  }
}

long cmain(long *sp) {
  long argc = sp[0], result;
  char **argv = (char **)(sp + 1), **envp = argv + argc + 1;
  char *held[4];
  int ia32 = 0, ok, fexecve, fd = -1;
  const char *call;

  if (argc < 3) usage();
  if (same(argv[1], "ia32")) {
#if defined(__x86_64__)
    ia32 = 1;
#else
    usage();
#endif
  } else if (!same(argv[1], OWN_DOOR)) {
    usage();
  }
  if (argc == 3 && same(argv[2], "hold")) {
    hold();
    exit_through(ia32, 0);
  }
  if (argc != 5) usage();
  call = argv[2];
  ok = same(argv[3], "ok");
  fexecve = same(call, "fexecve");
  if (!fexecve && !same(call, "execve") && !same(call, "execveat")) usage();
  if (!ok && !same(argv[3], "fail")) usage();

  held[0] = "pw-held";
  held[1] = argv[1];
  held[2] = "hold";
  held[3] = 0;
  if (fexecve) fd = memfd_of(ok ? argv[4] : 0);
  result = exec_through(ia32, fd, same(call, "execveat"),
                        ok ? argv[4] : MISSING, held, envp);
  if (ok || result != (fexecve ? -ENOEXEC : -ENOENT)) wrong(result);
  hold();
  exit_through(ia32, 0);
}
