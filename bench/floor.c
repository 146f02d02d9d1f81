/* The exec floor: a static program whose whole text is the exit system call. No process can
 * start and end cheaper, so bench/run.sh measures fuseor's start-up against it. */
void _start(void) {
#if defined(__x86_64__)
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
#elif defined(__aarch64__)
    __asm__ volatile("mov x8, #93\n\tmov x0, #0\n\tsvc #0");
#else
#error "bench/floor.c knows the exit system call of x86-64 and AArch64 only"
#endif
}
